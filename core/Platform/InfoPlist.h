#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace stagora {

// The string values of a bundle's Info.plist (an XML property list): the top-level dictionary's
// keys whose values are <string>. Other value kinds are left out; a missing, oversized or
// malformed file gives nothing.
class InfoPlist {
public:
    static constexpr std::size_t maximumBytes = 1 << 20;

    static std::optional<InfoPlist> read(const std::filesystem::path& file);

    std::optional<std::string> string(const std::string& key) const;
    const std::map<std::string, std::string>& strings() const { return strings_; }

private:
    std::map<std::string, std::string> strings_;
};

}  // namespace stagora
