#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace stagora {

// One display as the runtime sees it.
struct KaraokeDisplayDescriptor {
    std::string id;  // upper-case UUID text, stable across reconnections
    std::string name;
    std::int64_t width = 0;   // pixels
    std::int64_t height = 0;  // pixels
    bool isPrimary = false;

    nlohmann::ordered_json toJSON() const;
    static KaraokeDisplayDescriptor fromJSON(const nlohmann::json& object);
    bool operator==(const KaraokeDisplayDescriptor&) const = default;
};

// The record `list` prints.
struct KaraokeDisplayList {
    std::vector<KaraokeDisplayDescriptor> displays;

    nlohmann::ordered_json toJSON() const;
    static KaraokeDisplayList fromJSON(const nlohmann::json& object);
    bool operator==(const KaraokeDisplayList&) const = default;
};

}  // namespace stagora
