#pragma once

// Audio files made at test time: WAV files written here sample by sample, others made
// by the ffmpeg command-line program, and a runner for the tool itself.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fixtures {

using Bytes = std::vector<std::uint8_t>;

Bytes readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const Bytes& bytes);

// A 16-bit PCM WAV file of interleaved samples.
void writeWav(const std::filesystem::path& path, int sampleRate, int channels, const std::vector<std::int16_t>& samples);

struct Wav {
    std::uint32_t riffSize = 0;
    std::uint16_t audioFormat = 0;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t byteRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint32_t dataSize = 0;
    std::vector<std::int16_t> samples;
};
// Reads the 44-byte header layout the tool writes; throws when the tags are not there.
Wav readWav(const std::filesystem::path& path);
std::vector<float> readRawFloats(const std::filesystem::path& path);

struct ProcessResult {
    int exitCode = -1;
    std::string standardOutput;
    std::string standardError;
    long peakResidentKiB = 0;  // the child's high-water mark of resident memory
};
// Limits set in the child before it starts the program; 0 leaves a limit as it is.
struct ChildLimits {
    std::uint64_t fileSizeBytes = 0;  // a write beyond it fails with EFBIG instead of a signal
};
ProcessResult runProgram(const std::vector<std::string>& arguments, int timeoutSeconds = 60, ChildLimits limits = {});

// Runs ffmpeg quietly with the given arguments and fails the calling test when it fails.
void ffmpeg(const std::vector<std::string>& arguments);

class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace fixtures
