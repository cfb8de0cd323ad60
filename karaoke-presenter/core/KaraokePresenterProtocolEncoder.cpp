/*
 * Appends the line feed that ends every protocol line to the compact JSON text that
 * karaokeJSONText produces.
 */
#include "KaraokePresenterProtocolEncoder.h"

namespace stagora::KaraokePresenterProtocolEncoder {

std::string lineForJSON(const nlohmann::ordered_json& object) {
    return karaokeJSONText(object) + "\n";
}

}  // namespace stagora::KaraokePresenterProtocolEncoder
