/*
 * Helpers for the renderer's tests: they build WAV byte strings, measure this process's resident
 * memory through Linux /proc files, keep a scratch folder, and run child programs with piped input
 * and captured output. writeDamagedAac calls ffmpeg through runProcess, then uses readFile and
 * writeFile to corrupt the result. writeWav and waveWithOversizedTag both lay out little-endian
 * RIFF headers.
 */
#include "TestSupport.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace stagora::test {

namespace {

// Writes the id, then declaredSize as four little-endian bytes (16 gives 0x10 0x00 0x00 0x00),
// then the body. The size is never checked against the body, so a chunk may claim more than it
// holds.
std::string riffChunk(const std::string& id, std::uint32_t declaredSize, const std::string& body) {
    std::string out = id;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(declaredSize >> (8 * i)));
    return out + body;
}

// Reads the first line that starts with "field:". std::stoll skips the padding and stops at the "
// kB" unit, so "VmRSS:   10240 kB" yields 10240. Throws if no line matches.
std::int64_t statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    }
    throw std::runtime_error("no " + field + " in /proc/self/status");
}

}  // namespace

std::string waveWithOversizedTag(bool tagBeforeSamples) {
    const std::string format = riffChunk("fmt ", 16, std::string("\x01\x00\x01\x00\x40\x1f\x00\x00\x80\x3e\x00\x00\x02\x00\x10\x00", 16));
    // The title's size field reads "data".
    const std::string list = riffChunk("LIST", 0xfffffff0u, "INFOINAMdata" + std::string(13, 'x'));
    // The LIST body is 25 bytes, against a declared 0xfffffff0. With the tag first, the data chunk
    // after it holds only 8 zero bytes; otherwise 16000 bytes of samples come before it and the
    // tag ends the file.
    const std::string chunks = tagBeforeSamples ? format + list + riffChunk("data", 8, std::string(8, '\0'))
                                                : format + riffChunk("data", 16000, std::string(16000, '\x01')) + list;
    return riffChunk("RIFF", static_cast<std::uint32_t>(4 + chunks.size()), "WAVE" + chunks);
}

std::int64_t residentGrowthKiB(const std::function<void()>& work) {
    // Writing 5 resets the peak to the present resident size.
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
        reset.flush();
        // Flushing and checking inside this scope reports a refused write, instead of measuring
        // against a peak left from earlier work.
        if (!reset) throw std::runtime_error("cannot reset the peak resident size");
    }
    const std::int64_t before = statusKiB("VmRSS");
    work();
    // The result is the peak after work minus the resident size before it, so memory that work
    // freed before returning still counts.
    return statusKiB("VmHWM") - before;
}

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "stagora-vr-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place in the string's buffer, so the created name is read
    // back from pattern.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    // Errors are swallowed so that destruction never throws.
    std::filesystem::remove_all(path_, ignored);
}

// All three pipes are serviced from one poll loop, so a child that fills its output while input is
// still being written cannot stall both sides. The loop ends when both outputs reach end-of-file
// or the deadline passes.
ProcessResult runProcess(const std::vector<std::string>& arguments, const std::string& input,
                         std::chrono::milliseconds timeout) {
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        std::vector<char*> argv;
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // Closing the child's ends here is what lets the reads below see end-of-file once the child
    // exits.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    // A write to a child that has closed its input then fails with an error, which is handled
    // below, instead of ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    ProcessResult result;
    std::size_t written = 0;
    int inFd = inPipe[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A killed child is still reaped by waitpid below, and its exit code becomes -1.
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0},
                         {inFd, POLLOUT, 0}};
        // Descriptors set to -1 are ignored by poll. The wait is capped at 200 ms so the deadline
        // is rechecked at least that often.
        poll(fds, 3, static_cast<int>(std::min<long>(left.count(), 200)));
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    (i == 0 ? outOpen : errOpen) = false;
                } else {
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
                }
            }
        }
        // POLLERR and POLLHUP let a closed input end in a failed write that closes the pipe. After
        // a partial write, the next pass resumes from written.
        if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = write(inFd, input.data() + written, input.size() - written);
            if (put > 0) written += static_cast<std::size_t>(put);
            if (put < 0 || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

void writeWav(const std::filesystem::path& path, int sampleRate, int channels, std::int64_t frames,
              const std::function<double(std::int64_t, int)>& sample) {
    std::string data;
    data.reserve(static_cast<std::size_t>(frames * channels * 2));
    for (std::int64_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            double v = std::clamp(sample(f, c), -1.0, 1.0);
            // The value is clamped, scaled by 32767 and rounded half away from zero: 0.5 gives
            // 16383.5, then 16384, stored low byte first as 0x00 0x40.
            auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
            data.push_back(static_cast<char>(s & 0xff));
            data.push_back(static_cast<char>((s >> 8) & 0xff));
        }
    }
    auto u32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    // 36 covers "WAVE", the 24-byte fmt chunk and the 8-byte data header. The byte rate for 44100
    // Hz mono is 88200.
    std::string header = "RIFF" + u32(static_cast<std::uint32_t>(36 + data.size())) + "WAVE" + "fmt " + u32(16) +
                         u16(1) + u16(static_cast<std::uint16_t>(channels)) + u32(static_cast<std::uint32_t>(sampleRate)) +
                         u32(static_cast<std::uint32_t>(sampleRate * channels * 2)) +
                         u16(static_cast<std::uint16_t>(channels * 2)) + u16(16) + "data" +
                         u32(static_cast<std::uint32_t>(data.size()));
    writeFile(path, header + data);
}

std::string videoRendererPath() {
    return STAGORA_VIDEO_RENDERER_PATH;
}

}  // namespace stagora::test

namespace stagora::test {

std::filesystem::path writeDamagedAac(const std::filesystem::path& folder) {
    auto clean = folder / "clean.aac";
    auto made = runProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "sine=frequency=500:sample_rate=48000:duration=3", "-c:a", "aac", "-f", "adts",
                            clean.string()});
    if (made.exitCode != 0) throw std::runtime_error("ffmpeg: " + made.err);
    std::string bytes = readFile(clean);
    // Overwrites up to 4000 bytes from the midpoint, stopping at the end. For a 20000-byte file
    // that is bytes 10000 to 13999, which leaves the opening frames decodable.
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4000 && i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 73) & 0xff);
    }
    auto damaged = folder / "damaged.aac";
    writeFile(damaged, bytes);
    return damaged;
}

}  // namespace stagora::test
