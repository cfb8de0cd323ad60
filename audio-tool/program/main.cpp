/*
 * Runs the command line on the arguments after the program path and exits with its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "AudioToolCommandLine.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const int status = stagora::AudioToolCommandLine::run(arguments, std::cout, std::cerr);
    std::cout.flush();
    // A failed write to standard output turns a success into status 1.
    if (!std::cout && status == 0)
        return 1;
    return status;
}
