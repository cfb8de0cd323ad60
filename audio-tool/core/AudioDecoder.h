#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace stagora {

// A failed operation on the output file; the text is the system's description of it.
class AudioFileError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes any audio file the decoding libraries read, resamples and mixes it to one or
// two channels, and writes 16-bit WAV or raw float samples, one block at a time.
class AudioDecoder {
public:
    enum class Output { rawFloat32, wav16 };

    struct Probe {
        double duration = 0;
        std::optional<std::string> title;
        std::optional<std::string> artist;
        bool operator==(const Probe&) const = default;
    };

    class Failure final : public std::exception {
    public:
        enum class Case { unreadable, unsupportedChannels, conversion, empty };
        explicit Failure(Case value) : case_(value) {}
        Case value() const { return case_; }
        const char* what() const noexcept override;
        bool operator==(const Failure& other) const { return case_ == other.case_; }

    private:
        Case case_;
    };

    // Limits of the input read and of the output buffers, in frames.
    static constexpr std::int64_t inputBlockFrames = 65536;
    static constexpr std::int64_t outputSlackFrames = 1024;

    // Returns the number of frames written. The output appears at its path only when the
    // whole conversion succeeded; a file that stood there before survives any failure.
    static std::int64_t convert(const std::filesystem::path& input, const std::filesystem::path& output, Output format,
                                double sampleRate, std::int64_t channels, double maximumSeconds);

    static Probe probe(const std::filesystem::path& input);

    // Compact JSON with sorted keys and "/" written as "\/"; absent fields are left out.
    static std::string encode(const Probe& probe);
};

}  // namespace stagora
