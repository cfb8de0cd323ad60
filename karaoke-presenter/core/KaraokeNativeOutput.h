#pragma once

#include "KaraokePresenterProtocolEncoder.h"

#include <cstddef>
#include <string>

namespace stagora {

// Writes one protocol line with exactly one write call and never waits: standard output is
// non-blocking, so a reader that stops draining makes the line fail instead of stalling the
// main thread. Throws KaraokeSafetyProtocolError::unavailable with the size or pipe text.
namespace KaraokeNativeOutput {

// fragmentWritten, when given, is set when part of the line reached the descriptor: nothing
// more may be written there without gluing a new line onto the fragment.
void writeLine(const std::string& line, std::size_t maximumBytes, int descriptor = 1,
               bool* fragmentWritten = nullptr);

template <class Record>
void write(const Record& record, std::size_t maximumBytes, int descriptor = 1) {
    writeLine(KaraokePresenterProtocolEncoder::line(record), maximumBytes, descriptor);
}

// Adds the non-blocking flag to the descriptor; throws the "could not be configured" text.
void makeNonBlocking(int descriptor = 1);

}  // namespace KaraokeNativeOutput

}  // namespace stagora
