#pragma once

#include <string_view>

namespace stagora {

// The catalog of module packages. The path rule is shared with the archive reader, which
// applies it to every entry name.
struct OptionalModuleCatalog {
    // Not empty, at most 1,024 bytes, only [A-Za-z0-9_@.+/ ()-], no leading or trailing "/",
    // and every "/"-separated piece non-empty, neither "." nor "..", and without a leading or
    // trailing space.
    static bool isSafePath(std::string_view path);
};

}  // namespace stagora
