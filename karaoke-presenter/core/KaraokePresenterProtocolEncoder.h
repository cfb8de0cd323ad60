#pragma once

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

}  // namespace KaraokePresenterProtocolEncoder

}  // namespace stagora
