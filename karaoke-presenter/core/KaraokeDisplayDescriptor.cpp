/*
 * Converts display descriptors and the display list to and from JSON. Keys are written in a fixed
 * order, and each field is read through the shared decoders.
 */
#include "KaraokeDisplayDescriptor.h"

#include "KaraokeJSON.h"

namespace stagora {

nlohmann::ordered_json KaraokeDisplayDescriptor::toJSON() const {
    nlohmann::ordered_json object;
    object["id"] = id;
    object["name"] = name;
    object["width"] = width;
    object["height"] = height;
    object["isPrimary"] = isPrimary;
    return object;
}

KaraokeDisplayDescriptor KaraokeDisplayDescriptor::fromJSON(const nlohmann::json& object) {
    // The brace order must follow the struct's field order: id, name, width, height, isPrimary.
    return {decodeString(object, "id"), decodeString(object, "name"), decodeInt64(object, "width"),
            decodeInt64(object, "height"), decodeBool(object, "isPrimary")};
}

nlohmann::ordered_json KaraokeDisplayList::toJSON() const {
    // Starting from an explicit array makes an empty list print as {"displays":[]} rather than
    // null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& display : displays) list.push_back(display.toJSON());
    nlohmann::ordered_json object;
    object["displays"] = std::move(list);
    return object;
}

KaraokeDisplayList KaraokeDisplayList::fromJSON(const nlohmann::json& object) {
    const auto& list = requireKey(object, "displays");
    if (!list.is_array()) throw KaraokeJSONDecodeError("Expected an array for key \"displays\".");
    KaraokeDisplayList result;
    for (const auto& item : list) result.displays.push_back(KaraokeDisplayDescriptor::fromJSON(item));
    return result;
}

}  // namespace stagora
