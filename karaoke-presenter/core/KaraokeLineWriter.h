#pragma once

#include "KaraokePresenterProtocolEncoder.h"

#include <cstddef>
#include <string>

namespace stagora {

// The protocol lines of one program on one descriptor, each in one write call (see
// KaraokeNativeOutput). Once part of a line has reached the descriptor and the rest has not,
// nothing more is written there: any later line would be glued onto the fragment and the reader
// would take both for one broken line. Every program has a single writing thread, so one writer
// is shared by everything that writes its lines.
class KaraokeLineWriter {
public:
    explicit KaraokeLineWriter(int descriptor = 1) : descriptor_(descriptor) {}

    // Throws KaraokeSafetyProtocolError::unavailable with the size or pipe text.
    void writeLine(const std::string& line, std::size_t maximumBytes);

    template <class Record>
    void write(const Record& record, std::size_t maximumBytes) {
        writeLine(KaraokePresenterProtocolEncoder::line(record), maximumBytes);
    }

    bool holdsFragment() const { return fragment_; }

private:
    int descriptor_;
    bool fragment_ = false;
};

}  // namespace stagora
