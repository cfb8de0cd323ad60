#pragma once

#include <string>
#include <string_view>

namespace stagora {

// 36 characters in the 8-4-4-4-12 grouping of hexadecimal digits, either letter case.
bool isKaraokeUUIDText(std::string_view text);
std::string canonicalKaraokeUUID(std::string_view text);  // upper case; text must be valid
// A name-based (SHA-1, version 5) UUID in upper case, so the same name always gives the same identifier.
std::string nameBasedKaraokeUUID(std::string_view name);
std::string randomKaraokeUUID();  // upper case, version 4
// Base-10 text with an optional sign, no spaces, value within range.
bool parseKaraokeDecimal(std::string_view text, long long minimum, long long maximum, long long& value);

}  // namespace stagora
