#include "KaraokeProcessIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace stagora {

namespace {

bool readAll(int directory, const char* name, std::string& text) {
    const int fd = ::openat(directory, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    text.clear();
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return n == 0 && !text.empty();
}

}  // namespace

std::optional<KaraokeProcessIdentity> KaraokeProcessIdentity::read(std::int32_t processID) {
    if (processID <= 1) return std::nullopt;
    // Reads go through the process's own /proc directory: if the process ends and its
    // identifier is reused meanwhile, the open directory refuses instead of naming the newcomer.
    const std::string path = "/proc/" + std::to_string(processID);
    const int directory = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return std::nullopt;
    struct stat status {};
    std::string stat;
    const bool readable = ::fstat(directory, &status) == 0 && readAll(directory, "stat", stat);
    ::close(directory);
    if (!readable || status.st_uid != ::getuid()) return std::nullopt;

    // "pid (comm) state ppid ..." where comm may hold spaces and parentheses.
    const auto open = stat.find(" (");
    const auto close = stat.rfind(") ");
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    if (std::strtoll(stat.substr(0, open).c_str(), nullptr, 10) != processID) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> rest;
    for (std::string field; fields >> field;) rest.push_back(field);
    // rest[0] is the state (field 3), rest[1] the parent (field 4), rest[19] the start time (field 22).
    if (rest.size() < 20) return std::nullopt;
    if (rest[0] == "Z" || rest[0] == "X" || rest[0] == "x") return std::nullopt;
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) return std::nullopt;
    const unsigned long long start = std::strtoull(rest[19].c_str(), nullptr, 10);
    KaraokeProcessIdentity identity;
    identity.processID = processID;
    identity.parentProcessID = static_cast<std::int32_t>(std::strtol(rest[1].c_str(), nullptr, 10));
    identity.startSeconds = start / static_cast<unsigned long long>(ticksPerSecond);
    identity.startMicroseconds =
        (start % static_cast<unsigned long long>(ticksPerSecond)) * 1000000ULL / static_cast<unsigned long long>(ticksPerSecond);
    return identity;
}

bool KaraokeProcessIdentity::isAlive() const {
    if (processID <= 1) return false;
    const auto now = read(processID);
    return now && now->parentProcessID == parentProcessID && now->startSeconds == startSeconds &&
           now->startMicroseconds == startMicroseconds;
}

}  // namespace stagora
