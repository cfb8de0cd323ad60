#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stagora {

// A 128-bit identifier. Its text is the hyphenated 8-4-4-4-12 form.
class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

    // A fresh version-4 identifier from the secure random source; throws std::system_error.
    static UUID random();
    // Either case; exactly 36 characters with hyphens in their places.
    static std::optional<UUID> parse(std::string_view text);

    // Upper-case text, as identifiers are written in names of files and folders.
    std::string uuidString() const;
    std::string lowercasedString() const;
    const Bytes& bytes() const { return bytes_; }

    friend bool operator==(const UUID&, const UUID&) = default;

private:
    Bytes bytes_;
};

}  // namespace stagora
