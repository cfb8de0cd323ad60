// StagoraVideoRenderer: renders the export page into an MP4 file (`render`, job
// on standard input) and describes existing MP4 files (`probe`).
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include "RenderCommand.h"
#include "VideoProbe.h"
#include "VideoRenderJob.h"

namespace {

using stagora::ProgramOutput;

const char* const kVersion = "1";
const char* const kUsage =
    "usage: StagoraVideoRenderer render < job.json\n"
    "       StagoraVideoRenderer probe <file.mp4>";
constexpr std::size_t kMaximumJobBytes = 65536;

int probeCommand(const std::string& path) {
    stagora::VideoProbe probe;
    try {
        probe = stagora::VideoProbe::probe(path);
    } catch (const std::exception& error) {
        ProgramOutput::fail(error.what(), 1);
    }
    // A description that JSON cannot carry is a failure, not a silent success.
    if (!ProgramOutput::writeLine(probe.toJSON())) {
        ProgramOutput::fail("The video description cannot be written as JSON.", 1);
    }
    return 0;
}

std::string readJob() {
    std::string buffer;
    // Reads at most one byte past the limit, because want is the bytes left plus one. A
    // 65,537-byte input stops the loop at size 65,537, which renderCommand rejects.
    while (buffer.size() <= kMaximumJobBytes) {
        std::size_t want = kMaximumJobBytes - buffer.size() + 1;
        std::vector<char> chunk(want);
        ssize_t got = read(STDIN_FILENO, chunk.data(), want);
        if (got < 0 && errno == EINTR) continue;
        // End of input or a read error ends the job text, and decode then judges whatever was
        // read.
        if (got <= 0) break;
        buffer.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return buffer;
}

int renderCommand() {
    // With SIGPIPE ignored, a write to a closed reader fails with an error that writeAll turns
    // into false instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::string bytes = readJob();
    if (bytes.size() > kMaximumJobBytes) ProgramOutput::fail("the render job is too large", 2);
    stagora::VideoRenderJob job;
    try {
        job = stagora::VideoRenderJob::decode(bytes);
    } catch (const stagora::VideoRenderJob::Failure& failure) {
        ProgramOutput::fail(failure.what(), 2);
    }
    return stagora::runRender(job);
}

}  // namespace

int main(int argc, char** argv) {
    // The media library's own chatter would break the one-error-line rule.
    av_log_set_level(AV_LOG_QUIET);
    // argv[0] is skipped when present; an empty argv gives no arguments and so the usage line.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (arguments.size() == 1 && arguments[0] == "--version") {
        ProgramOutput::writeAll(STDOUT_FILENO, std::string(kVersion) + "\n");
        return 0;
    }
    if (arguments.size() == 2 && arguments[0] == "probe") return probeCommand(arguments[1]);
    if (arguments.size() == 1 && arguments[0] == "render") return renderCommand();
    // fail never returns, so main needs no return after it. Any other argument list, including the
    // empty one, exits with code 2.
    ProgramOutput::fail(kUsage, 2);
}
