/*
 * Runs the extractor on the command-line arguments: on success it prints the JSON with no trailing
 * newline, and on any failure it prints the error text and exits with 1.
 */
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "FontExtractor.h"
#include "FontconfigFontSource.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        std::string output;
        {
            // The inner block releases fontconfig and FreeType before any output is written.
            stagora::FontconfigFontSource source;
            output = stagora::FontExtractor::encode(stagora::FontExtractor::run(arguments, source));
        }
        std::fwrite(output.data(), 1, output.size(), stdout);
        if (std::fflush(stdout) != 0)
            return 1;
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
