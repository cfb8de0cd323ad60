#include "ProgramOutput.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <unistd.h>

namespace stagora {

namespace {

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

bool ProgramOutput::writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

void ProgramOutput::fail(const std::string& message, int code) {
    writeAll(STDERR_FILENO, "StagoraVideoRenderer: " + message + "\n");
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
    writeAll(STDOUT_FILENO, line);
    return true;
}

}  // namespace stagora
