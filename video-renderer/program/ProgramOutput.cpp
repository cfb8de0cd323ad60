/*
 * Routes every line through two private descriptors that start as standard output and error and
 * are moved by keepStreamsPrivate. writeLine checks the value with representable before dumping
 * it, and fail writes one prefixed line and then ends the process at once.
 */
#include "ProgramOutput.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace stagora {

namespace {

// Walks arrays and objects recursively, so a single non-finite float anywhere, such as a NaN
// nested two objects deep, makes the whole value unrepresentable.
bool representable(const nlohmann::json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& item : value) {
            if (!representable(item)) return false;
        }
    }
    return true;
}

}  // namespace

int ProgramOutput::outputFd_ = STDOUT_FILENO;
int ProgramOutput::errorFd_ = STDERR_FILENO;

void ProgramOutput::keepStreamsPrivate() {
    // Close-on-exec: no child process ever holds the copies.
    int output = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int error = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (output < 0 || error < 0 || null < 0) {
        // Without the copies the streams stay as they are rather than being lost.
        if (output >= 0) close(output);
        if (error >= 0) close(error);
        if (null >= 0) close(null);
        return;
    }
    // From here on, writes to descriptors 1 and 2 land in /dev/null, and only outputFd_ and
    // errorFd_ reach the real streams.
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
    outputFd_ = output;
    errorFd_ = error;
}

bool ProgramOutput::writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        // A short write carries on from where it stopped, but zero or an error other than EINTR
        // gives up with false.
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

void ProgramOutput::fail(const std::string& message, int code) {
    writeAll(errorFd_, "StagoraVideoRenderer: " + message + "\n");
    std::_Exit(code);
}

bool ProgramOutput::writeLine(const nlohmann::json& value) {
    if (!representable(value)) return false;
    std::string line;
    try {
        line = value.dump() + "\n";
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    writeAll(outputFd_, line);
    return true;
}

}  // namespace stagora
