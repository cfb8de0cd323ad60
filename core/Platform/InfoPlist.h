#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace stagora {

// The top-level dictionary of a bundle's Info.plist, an XML property list. Only the
// string values are kept: every reader of the bundle's settings counts a value only
// when it is a text.
class InfoPlist {
public:
    static constexpr std::size_t maximumBytes = 1'048'576;

    // Nothing when the file is missing, larger than 1 MiB or not an XML property list
    // whose root is a dictionary.
    static std::optional<InfoPlist> load(const std::filesystem::path& file);
    static std::optional<InfoPlist> parse(std::string_view xml);

    // The value of `key` when it is a <string>; nothing when absent or of another type.
    std::optional<std::string> string(std::string_view key) const;

private:
    std::map<std::string, std::string, std::less<>> strings_;
};

}  // namespace stagora
