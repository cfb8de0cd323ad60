#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "FontSource.h"

namespace stagora {

// A face file that could not be written; the text is the system's description of why.
class FaceWriteError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes the regular, bold, italic and bold italic faces of one family into a folder
// and describes what it wrote.
class FontExtractor {
public:
    static constexpr std::uint32_t axisWeight = 0x77676874;  // "wght"
    static constexpr std::uint32_t axisSlant = 0x736C6E74;   // "slnt"
    static constexpr std::uint32_t axisItalic = 0x6974616C;  // "ital"

    struct Face {
        std::string file;
        std::string postscriptName;
        int weight = 400;
        std::optional<std::pair<double, double>> weightRange;
        std::string style;
        std::string format;
    };

    struct Result {
        std::string family;
        std::vector<Face> faces;
    };

    // Takes the two command-line arguments (family, folder). Throws FontResourceError or
    // FaceWriteError; face files written before a failure stay where they are.
    static Result run(const std::vector<std::string>& arguments, FontSource& source);

    // The first "wght" axis decides; its bounds must lie within 1 to 1000 with a
    // maximum of at least 100 and no smaller than the minimum.
    static std::optional<std::pair<double, double>> weightRange(const std::vector<FontVariationAxis>& axes);

    // Compact JSON, keys in declaration order, "/" written as "\/".
    static std::string encode(const Result& result);

    // Canonically equivalent UTF-8 texts compare equal.
    static bool sameFamilyName(const std::string& a, const std::string& b);

    // Creates the file exclusively: an existing file of that name is never touched.
    static void writeFace(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
};

}  // namespace stagora
