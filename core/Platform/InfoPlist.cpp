/*
 * Reads a bundle's Info.plist from disk under a 1 MiB cap and keeps only the string entries of its
 * top-level dictionary. load opens the file, requires a regular file, reads it and hands the bytes
 * to parse, which walks the dictionary as key and value pairs.
 */
#include "Platform/InfoPlist.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include <pugixml.hpp>

#include "Platform/BoundedFileReader.h"
#include "Platform/FileDescriptor.h"

namespace stagora {

std::optional<InfoPlist> InfoPlist::load(const std::filesystem::path& file) {
    // O_NONBLOCK keeps the open from stalling on a FIFO or device; the fstat check then refuses
    // anything but a regular file.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    auto bytes = BoundedFileReader::readUpTo(fd.get(), maximumBytes);
    if (!bytes) return std::nullopt;
    return parse(*bytes);
}

std::optional<InfoPlist> InfoPlist::parse(std::string_view xml) {
    if (xml.size() > maximumBytes) return std::nullopt;
    pugi::xml_document document;
    // No entity expansion beyond XML's own five; a DOCTYPE line is skipped.
    auto result = document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!result) return std::nullopt;
    pugi::xml_node plist = document.child("plist");
    if (!plist) return std::nullopt;
    pugi::xml_node dict = plist.child("dict");
    if (!dict) return std::nullopt;
    InfoPlist info;
    for (pugi::xml_node node = dict.first_child(); node; node = node.next_sibling()) {
        if (node.type() != pugi::node_element) continue;
        // An element in key position that is not <key> makes the whole file invalid.
        if (std::strcmp(node.name(), "key") != 0) return std::nullopt;
        pugi::xml_node value = node.next_sibling();
        while (value && value.type() != pugi::node_element) value = value.next_sibling();
        if (!value) return std::nullopt;
        if (std::strcmp(value.name(), "string") == 0) {
            // With duplicate keys, the later <string> replaces the earlier.
            info.strings_.insert_or_assign(node.child_value(), value.child_value());
        } else {
            // A later non-text value hides an earlier text of the same key.
            info.strings_.erase(std::string(node.child_value()));
        }
        // Continuing from the value keeps the walk in step, one key and one value per turn.
        node = value;
    }
    return info;
}

std::optional<std::string> InfoPlist::string(std::string_view key) const {
    auto found = strings_.find(key);
    if (found == strings_.end()) return std::nullopt;
    return found->second;
}

}  // namespace stagora
