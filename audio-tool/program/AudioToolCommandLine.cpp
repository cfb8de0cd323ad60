/*
 * Reads the arguments after the program path as one of three commands (version, probe, or a
 * wav/raw conversion), writes results to out and messages to err, and returns the exit status.
 * Conversion options are looked up by flag anywhere in the list, while the input and output are
 * always the second and third arguments.
 */
#include "AudioToolCommandLine.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "AudioDecoder.h"

namespace stagora {

const char* const AudioToolCommandLine::usage =
    "usage: StagoraAudioTool wav|raw <input> <output> --sample-rate N --channels 1|2 --max-seconds N\n"
    "       StagoraAudioTool probe <input>";

namespace {

// Writes the message as a line and hands back the status, so callers can return it directly.
int fail(std::ostream& err, const std::string& message, int code)
{
    err << message << '\n';
    return code;
}

std::optional<double> parseNumber(const std::string& text)
{
    // strtod would skip leading whitespace itself, so it is refused here; the end check then
    // rejects trailing text such as "44100x".
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    char* end = nullptr;
    // errno is reset but not read; an overflowing value like "1e999" comes back as infinity and
    // option() refuses it.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<double> AudioToolCommandLine::option(const std::string& flag, const std::vector<std::string>& arguments)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != flag)
            continue;
        // A flag with no value after it counts as missing, which run() reports as wrong usage.
        if (i + 1 >= arguments.size())
            return std::nullopt;
        const auto value = parseNumber(arguments[i + 1]);
        // !(value > 0) also rejects NaN, along with zero and negative numbers.
        if (!value || !std::isfinite(*value) || !(*value > 0))
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

int AudioToolCommandLine::run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    if (arguments.empty())
        return fail(err, usage, 2);
    if (arguments[0] == "--version") {
        out << version << '\n';
        return 0;
    }
    // A probe with a different argument count falls through to the check below and gets the usage
    // text.
    if (arguments[0] == "probe" && arguments.size() == 2) {
        try {
            const auto text = AudioDecoder::encode(AudioDecoder::probe(arguments[1]));
            out << text << '\n';
            return 0;
        } catch (const std::exception& error) {
            return fail(err, error.what(), 1);
        }
    }
    // Nine is the command, input, output and three flags with their values.
    if ((arguments[0] != "wav" && arguments[0] != "raw") || arguments.size() != 9)
        return fail(err, usage, 2);
    const auto sampleRate = option("--sample-rate", arguments);
    const auto channels = option("--channels", arguments);
    const auto maximumSeconds = option("--max-seconds", arguments);
    if (!sampleRate || !channels || !maximumSeconds)
        return fail(err, usage, 2);

    const auto format = arguments[0] == "wav" ? AudioDecoder::Output::wav16 : AudioDecoder::Output::rawFloat32;
    // The integer part; anything from 3 up is simply not a supported count.
    const std::int64_t channelCount = *channels < 3 ? std::int64_t(*channels) : 3;
    try {
        // The output appears only when the conversion succeeds: there is never a partial
        // file of this run to delete, and whatever stood at the path before stays.
        AudioDecoder::convert(arguments[1], arguments[2], format, *sampleRate, channelCount, *maximumSeconds);
        return 0;
    } catch (const std::exception& error) {
        return fail(err, error.what(), 1);
    }
}

}  // namespace stagora
