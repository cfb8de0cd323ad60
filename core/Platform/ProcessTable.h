#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace stagora {

// Reads a small /proc file whole (at most a little over 64 KiB); nothing on failure, with errno
// kept.
std::optional<std::string> readSmallProcFile(const char* path);

// One entry of the kernel's process table as /proc/<pid>/stat shows it.
struct ProcessStat {
    pid_t processIdentifier = 0;
    char state = '?';  // R, S, D, Z, X, T, ...
    pid_t parentProcessIdentifier = 0;
    pid_t processGroup = 0;
    std::uint64_t startTicks = 0;  // clock ticks after boot; with the pid it names one process
    pid_t session = 0;

    // A zombie or dead entry has ended; only its table slot remains.
    bool hasEnded() const { return state == 'Z' || state == 'X' || state == 'x'; }
    bool operator==(const ProcessStat&) const = default;
};

// What a look-up of one process found.
struct ProcessLookup {
    enum class Kind { found, gone, unreadable };
    Kind kind = Kind::unreadable;
    ProcessStat stat;
};

// Reads the process table through /proc.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;

    // Every process of the table in /proc's order, processes that vanish mid-scan left out;
    // nothing when /proc cannot be listed.
    virtual std::optional<std::vector<ProcessStat>> readAll() const;
    // One process. `gone` only when the kernel says the process does not exist.
    virtual ProcessLookup read(pid_t processIdentifier) const;
    // The children of a process as the kernel lists them for each of its threads; nothing when
    // the lists cannot be read (the kernel lacks them, or the process is gone). A list may miss a
    // child while another child of the same thread is being reaped.
    virtual std::optional<std::vector<pid_t>> childrenOf(pid_t parent) const;
    // Whether the kernel keeps the lists that `childrenOf` reads.
    static bool listsChildren();

    // Parses the text of /proc/<pid>/stat; the command name may hold spaces and parentheses.
    static std::optional<ProcessStat> parseStat(const std::string& text);
    static long clockTicksPerSecond();
    // The executable a process runs (the /proc/<pid>/exe link), or nothing.
    static std::optional<std::string> executablePath(pid_t processIdentifier);
};

}  // namespace stagora
