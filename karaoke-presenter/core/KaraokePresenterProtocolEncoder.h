#pragma once

#include "KaraokeGraphemeText.h"
#include "KaraokeJSON.h"

#include <string>

namespace stagora {

// Turns a record into one protocol line: compact JSON, keys in the record's field order,
// absent optional fields left out, then one line feed.
namespace KaraokePresenterProtocolEncoder {

std::string lineForJSON(const nlohmann::ordered_json& object);

template <class Record>
std::string line(const Record& record) {
    return lineForJSON(record.toJSON());
}

// The record with its error text cut, between clusters, to the longest start whose line still
// fits `maximumBytes`. A text within its character limit can still be far too long in bytes (a
// family emoji is one character of 25 bytes), and escaping can double a text on the line; neither
// may cost the line, which would end the program without a word.
template <class Record>
Record fittingError(Record record, std::size_t maximumBytes) {
    if (!record.error || line(record).size() <= maximumBytes) return record;
    const std::string text = std::move(*record.error);
    Record probe = record;
    record.error = KaraokeGraphemeText::longestPrefix(text, [&](std::string_view start) {
        probe.error = std::string(start);
        return line(probe).size() <= maximumBytes;
    });
    return record;
}

}  // namespace KaraokePresenterProtocolEncoder

}  // namespace stagora
