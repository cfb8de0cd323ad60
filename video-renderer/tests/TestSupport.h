#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace stagora::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct ProcessResult {
    int exitCode = -1;  // -1 when it was killed or timed out
    std::string out;
    std::string err;
};

// Runs a program with arguments (no shell), feeding input on standard input.
ProcessResult runProcess(const std::vector<std::string>& arguments, const std::string& input = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// Writes a 16-bit PCM WAV file; sample(frame, channel) gives values in [-1, 1].
void writeWav(const std::filesystem::path& path, int sampleRate, int channels, std::int64_t frames,
              const std::function<double(std::int64_t, int)>& sample);

std::string videoRendererPath();

// One second of 8 kHz mono 16-bit WAV with a tag list whose size fields claim far more
// than the file holds (a title of 1,635,017,060 bytes), placed before the samples or
// after them.
std::string waveWithOversizedTag(bool tagBeforeSamples);

// How far the process's peak resident memory rose above its resident memory while
// `work` ran, in KiB.
std::int64_t residentGrowthKiB(const std::function<void()>& work);

}  // namespace stagora::test

namespace stagora::test {

// Three seconds of AAC (ADTS) whose middle is overwritten with garbage: it opens
// and starts decoding, then fails part way through.
std::filesystem::path writeDamagedAac(const std::filesystem::path& folder);

}  // namespace stagora::test
