#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace stagora {

// The command line of the audio tool: convert, probe or print the version, with the
// exit statuses 0 (done), 1 (the work failed) and 2 (wrong usage).
class AudioToolCommandLine {
public:
    static constexpr const char* version = "1";
    static const char* const usage;

    // The value after the first occurrence of the flag, when it is a finite number above 0.
    static std::optional<double> option(const std::string& flag, const std::vector<std::string>& arguments);

    // Runs the tool with the arguments after the program's path; returns the exit status.
    static int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
};

}  // namespace stagora
