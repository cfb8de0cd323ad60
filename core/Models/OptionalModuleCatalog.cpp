/*
 * Checks a relative path against a length cap and a fixed character set in one scan, then walks
 * its "/"-separated pieces one by one, returning at the first piece that breaks a rule.
 */
#include "Models/OptionalModuleCatalog.h"

namespace stagora {

namespace {

// Only ASCII letters and digits plus nine punctuation marks pass; any other byte, including every
// byte of a multi-byte UTF-8 character, is refused.
bool isAllowedCharacter(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '_': case '@': case '.': case '+': case '/': case ' ': case '(': case ')': case '-': return true;
    default: return false;
    }
}

}  // namespace

bool OptionalModuleCatalog::isSafePath(std::string_view path) {
    if (path.empty() || path.size() > 1024) return false;
    for (char c : path) {
        if (!isAllowedCharacter(c)) return false;
    }
    if (path.front() == '/' || path.back() == '/') return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('/', start);
        const std::string_view piece = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Example: "a/./b" splits into "a", "." and "b" and fails on the second piece; "a//b"
        // fails on the empty middle piece.
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (piece.front() == ' ' || piece.back() == ' ') return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace stagora
