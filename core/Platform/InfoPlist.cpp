#include "Platform/InfoPlist.h"

#include <pugixml.hpp>

#include "Platform/BoundedFileReader.h"

namespace stagora {

std::optional<InfoPlist> InfoPlist::read(const std::filesystem::path& file) {
    // The bundle is installed by someone else (root, in /opt): any owner, read-only checks.
    BoundedFileReader::Rules rules;
    rules.maximumBytes = maximumBytes;
    rules.owner = BoundedFileReader::Owner::anyone;
    rules.forbiddenModeBits = 0;
    auto read = BoundedFileReader::read(file, rules);
    if (!read) return std::nullopt;
    const std::string& bytes = read.bytes;
    pugi::xml_document document;
    // No entity expansion beyond XML's own five: the parser never fetches or includes anything.
    if (!document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8)) {
        return std::nullopt;
    }
    auto dictionary = document.child("plist").child("dict");
    if (!dictionary) return std::nullopt;
    InfoPlist result;
    for (auto node = dictionary.first_child(); node; node = node.next_sibling()) {
        if (std::string_view(node.name()) != "key") continue;
        auto value = node.next_sibling();
        if (value && std::string_view(value.name()) == "string") {
            result.strings_.emplace(node.child_value(), value.child_value());
        }
    }
    return result;
}

std::optional<std::string> InfoPlist::string(const std::string& key) const {
    auto found = strings_.find(key);
    if (found == strings_.end()) return std::nullopt;
    return found->second;
}

}  // namespace stagora
