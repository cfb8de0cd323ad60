/*
 * Maps each FontResourceError case to its fixed message, which message() and what() share.
 */
#include "FontResourceError.h"

namespace stagora {

namespace {
const char* textOf(FontResourceError::Case value)
{
    switch (value) {
    case FontResourceError::Case::unavailable: return "Selected font is not installed on the host.";
    case FontResourceError::Case::restricted: return "Selected font prohibits editable embedding.";
    case FontResourceError::Case::malformed: return "Selected font has unsupported or malformed tables.";
    case FontResourceError::Case::tooLarge: return "Selected font exceeds 32 MiB.";
    }
    // Reached only for a value outside the four enumerators, which gets the malformed text.
    return "Selected font has unsupported or malformed tables.";
}
}  // namespace

std::string FontResourceError::message() const { return textOf(case_); }

// The texts are string literals, so the returned pointer stays valid for the program's lifetime.
const char* FontResourceError::what() const noexcept { return textOf(case_); }

}  // namespace stagora
