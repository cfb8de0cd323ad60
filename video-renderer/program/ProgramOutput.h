#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace stagora {

// The program's standard streams: JSON lines on standard output and at most one
// error line on standard error, each written in one write so lines never mix.
struct ProgramOutput {
    [[noreturn]] static void fail(const std::string& message, int code);
    // Writes the value as compact JSON with sorted keys and a line feed. Returns
    // false, writing nothing, when the value holds a number JSON cannot carry.
    static bool writeLine(const nlohmann::json& value);
    static bool writeAll(int fd, const std::string& bytes);
};

}  // namespace stagora
