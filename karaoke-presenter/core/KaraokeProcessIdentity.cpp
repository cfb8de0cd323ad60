/*
 * Reads a process's identity from /proc: its ID, its parent's ID and its start time. The start
 * time is what tells a live process from a later one that reuses its ID. read refuses IDs of 1 or
 * lower, processes owned by other users, ended processes and unreadable entries. isAlive reads the
 * identity again and compares the parent ID and the start time.
 */
#include "KaraokeProcessIdentity.h"

#include "Platform/ProcessTable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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
    // Success needs a clean end of file and some text; a read error or an empty file fails.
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
    // Ownership comes from the owner of the /proc directory, taken from the same open directory
    // the stat text was read through.
    if (!readable || status.st_uid != ::getuid()) return std::nullopt;

    const auto parsed = ProcessTable::parseStat(stat);
    if (!parsed || parsed->processIdentifier != processID || parsed->hasEnded()) return std::nullopt;
    const long ticksPerSecond = ProcessTable::clockTicksPerSecond();
    if (ticksPerSecond <= 0) return std::nullopt;
    // Example: with 100 ticks per second and a start at 12345 ticks, startSeconds is 123 and
    // startMicroseconds is 45 * 1000000 / 100 = 450000.
    const auto ticks = static_cast<unsigned long long>(ticksPerSecond);
    KaraokeProcessIdentity identity;
    identity.processID = processID;
    identity.parentProcessID = static_cast<std::int32_t>(parsed->parentProcessIdentifier);
    identity.startSeconds = parsed->startTicks / ticks;
    identity.startMicroseconds = (parsed->startTicks % ticks) * 1000000ULL / ticks;
    return identity;
}

bool KaraokeProcessIdentity::isAlive() const {
    if (processID <= 1) return false;
    const auto now = read(processID);
    // A process that now has a different parent ID no longer counts as alive, even though its
    // start time is unchanged.
    return now && now->parentProcessID == parentProcessID && now->startSeconds == startSeconds &&
           now->startMicroseconds == startMicroseconds;
}

}  // namespace stagora
