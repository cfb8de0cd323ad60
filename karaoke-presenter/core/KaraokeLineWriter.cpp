/*
 * Writes one protocol line through the shared output, refusing every later line once a partial
 * write has left a fragment on this descriptor.
 */
#include "KaraokeLineWriter.h"

#include "KaraokeNativeOutput.h"
#include "KaraokeSafetyProtocolError.h"

namespace stagora {

void KaraokeLineWriter::writeLine(const std::string& line, std::size_t maximumBytes) {
    if (fragment_) throw KaraokeSafetyProtocolError::unavailable("Native karaoke output pipe is unavailable.");
    KaraokeNativeOutput::writeLine(line, maximumBytes, descriptor_, &fragment_);
}

}  // namespace stagora
