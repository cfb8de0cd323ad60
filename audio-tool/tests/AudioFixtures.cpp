/*
 * Builds and inspects test data for the audio tool's tests: whole-file byte reads and writes, a
 * writer and reader for WAV files with a fixed 44-byte header, a little-endian float reader, and a
 * child-process runner. writeWav and readWav both go through putLE and getLE for every multi-byte
 * field, so both sides agree on byte order. runProgram captures both output streams, enforces a
 * deadline and reports the exit status and peak memory, and ffmpeg is built on it. TemporaryFolder
 * gives each test a fresh directory that is removed, with its contents, when the object is
 * destroyed.
 */
#include "AudioFixtures.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fixtures {

namespace {
// Appends the lowest `bytes` bytes of value, least significant first, and drops the rest: 0x1234
// with 2 bytes appends 0x34 then 0x12.
void putLE(Bytes& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}
// Walks from the highest byte down, shifting left each time, so 0x34, 0x12 at `at` give 0x1234;
// in.at throws std::out_of_range if the field runs past the end.
std::uint32_t getLE(const Bytes& in, std::size_t at, int bytes)
{
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | in.at(at + std::size_t(i));
    return value;
}
}  // namespace

Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    // istreambuf_iterator copies raw bytes without skipping whitespace, so binary content arrives
    // unchanged.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // trunc drops any longer old content; an open failure and a write failure both show up in the
    // single stream check that follows.
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void writeWav(const std::filesystem::path& path, int sampleRate, int channels, const std::vector<std::int16_t>& samples)
{
    const auto dataSize = std::uint32_t(samples.size() * 2);
    Bytes out;
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size counts everything after this field: 36 header bytes from "WAVE" through the
    // data size field, plus the samples, so 100 samples give 236.
    putLE(out, dataSize + 36, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    putLE(out, 16, 4);
    // Format tag 1 is integer PCM, and the fmt chunk of size 16 is the layout that readWav
    // requires.
    putLE(out, 1, 2);
    putLE(out, std::uint32_t(channels), 2);
    putLE(out, std::uint32_t(sampleRate), 4);
    // Byte rate is sampleRate × channels × 2 and block align is channels × 2, so 16000 Hz mono
    // gives 32000 and 2.
    putLE(out, std::uint32_t(sampleRate * channels * 2), 4);
    putLE(out, std::uint32_t(channels * 2), 2);
    putLE(out, 16, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    putLE(out, dataSize, 4);
    for (const auto sample : samples)
        putLE(out, std::uint16_t(sample), 2);
    writeFile(path, out);
}

Wav readWav(const std::filesystem::path& path)
{
    const Bytes bytes = readFile(path);
    // Only the fixed layout is accepted, with "data" at offset 36; a file with any other chunk
    // between fmt and data is rejected.
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVEfmt ", 8) != 0 ||
        std::memcmp(bytes.data() + 36, "data", 4) != 0 || getLE(bytes, 16, 4) != 16)
        throw std::runtime_error("not the expected WAV layout: " + path.string());
    Wav wav;
    wav.riffSize = getLE(bytes, 4, 4);
    wav.audioFormat = std::uint16_t(getLE(bytes, 20, 2));
    wav.channels = std::uint16_t(getLE(bytes, 22, 2));
    wav.sampleRate = getLE(bytes, 24, 4);
    wav.byteRate = getLE(bytes, 28, 4);
    wav.blockAlign = std::uint16_t(getLE(bytes, 32, 2));
    wav.bitsPerSample = std::uint16_t(getLE(bytes, 34, 2));
    wav.dataSize = getLE(bytes, 40, 4);
    // Samples are read from offset 44 to the end of the file in pairs, independent of dataSize; an
    // odd trailing byte is ignored.
    for (std::size_t at = 44; at + 1 < bytes.size(); at += 2)
        wav.samples.push_back(std::int16_t(getLE(bytes, at, 2)));
    return wav;
}

std::vector<float> readRawFloats(const std::filesystem::path& path)
{
    const Bytes bytes = readFile(path);
    if (bytes.size() % 4 != 0)
        throw std::runtime_error("raw output is not whole floats");
    std::vector<float> values(bytes.size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The four little-endian bytes are copied bit for bit into a float, which relies on float
        // being a 4-byte IEEE-754 type.
        const std::uint32_t bits = getLE(bytes, 4 * i, 4);
        std::memcpy(&values[i], &bits, 4);
    }
    return values;
}

ProcessResult runProgram(const std::vector<std::string>& arguments, int timeoutSeconds, ChildLimits limits)
{
    int out[2];
    int err[2];
    // O_CLOEXEC keeps the pipe ends from leaking into the started program; dup2 clears the flag on
    // the copies at 1 and 2, so only those survive exec.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    // argv is assembled before fork so the child never allocates; the strings are copied because
    // execvp takes non-const char*.
    std::vector<std::string> argText(arguments);
    std::vector<char*> argv;
    for (auto& text : argText)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    // Between fork and exec the child makes only calls that are safe in a copy of a
    // process with threads.
    const pid_t pid = fork();
    if (pid == 0) {
        // Standard input comes from /dev/null so the program can never wait on a terminal. Exit
        // 126 marks a failure to set up the child and 127 a failed exec.
        const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (input < 0 || dup2(input, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
            _exit(126);
        if (limits.fileSizeBytes != 0) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            const rlimit bound{limits.fileSizeBytes, limits.fileSizeBytes};
            // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of killing the
            // process; the soft and hard limits are set to the same value.
            if (sigaction(SIGXFSZ, &ignore, nullptr) != 0 || setrlimit(RLIMIT_FSIZE, &bound) != 0)
                _exit(126);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The parent must drop its copies of the write ends, or the reads below would never see end of
    // file.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + arguments.at(0));
    }

    ProcessResult result;
    // The deadline is fixed once, and each poll waits only for the time that is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.standardOutput, &result.standardError};
    // Counts the streams not yet at end of file; the loop ends when both are done, at the
    // deadline, or on a poll error other than EINTR.
    int open = 2;
    bool timedOut = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        if (poll(fds, 2, int(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A finished stream gets fd -1, which poll skips.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[65536];
            // A hang-up also sets revents, so a stream keeps being read until read returns 0 or an
            // error, and only then is it closed.
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, std::size_t(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // After a timeout or a poll error, any stream still open is closed here.
    for (auto& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    // The child is killed before wait4 so the wait cannot block; it is reaped in either case, so
    // no zombie is left.
    if (timedOut)
        kill(pid, SIGKILL);
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    if (timedOut)
        throw std::runtime_error(arguments.at(0) + " did not finish in time");
    // A death by signal is reported as 128 plus the signal number, so SIGKILL (9) gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // On Linux, ru_maxrss is given in kilobytes.
    result.peakResidentKiB = usage.ru_maxrss;
    return result;
}

void ffmpeg(const std::vector<std::string>& arguments)
{
    // These options keep ffmpeg quiet except for errors, stop it from reading standard input, and
    // let it overwrite existing outputs.
    std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto result = runProgram(command);
    // A failed ASSERT records a fatal failure with ffmpeg's error text and returns from this
    // helper only.
    ASSERT_EQ(result.exitCode, 0) << result.standardError;
}

TemporaryFolder::TemporaryFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "stagora-audio-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the directory.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder()
{
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace fixtures
