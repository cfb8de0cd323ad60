/*
 * Sends a protocol line to a descriptor in a single write call after checking it against its byte
 * limit, and sets a descriptor non-blocking so that a full pipe fails the write instead of
 * waiting.
 */
#include "KaraokeNativeOutput.h"

#include "KaraokeSafetyProtocolError.h"

#include <fcntl.h>
#include <unistd.h>

namespace stagora::KaraokeNativeOutput {

void writeLine(const std::string& line, std::size_t maximumBytes, int descriptor, bool* fragmentWritten) {
    if (line.size() > maximumBytes) {
        throw KaraokeSafetyProtocolError::unavailable("Native karaoke protocol line exceeds its size limit.");
    }
    // One call and no retry: a short count leaves a fragment that the caller must not extend.
    const ssize_t written = ::write(descriptor, line.data(), line.size());
    // Only a partial write that put at least one byte out marks the fragment; a zero-byte or
    // failed write leaves the stream unbroken, though both still throw below.
    if (written > 0 && static_cast<std::size_t>(written) < line.size() && fragmentWritten) *fragmentWritten = true;
    if (written < 0 || static_cast<std::size_t>(written) != line.size()) {
        throw KaraokeSafetyProtocolError::unavailable("Native karaoke output pipe is unavailable.");
    }
}

void makeNonBlocking(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0) {
        throw KaraokeSafetyProtocolError::unavailable("Native karaoke output pipe could not be configured.");
    }
}

}  // namespace stagora::KaraokeNativeOutput
