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

    // Keeps the two streams on private descriptors and puts /dev/null in their
    // place, so that the processes the libraries start (which inherit descriptors
    // 1 and 2) and the libraries' own warnings can never add to our lines.
    static void keepStreamsPrivate();

private:
    static int outputFd_;
    static int errorFd_;
};

}  // namespace stagora
