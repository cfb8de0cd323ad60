/*
 * Reads the Linux process table through /proc. readSmallProcFile reads each /proc/<pid>/stat
 * whole, parseStat splits the text into a ProcessStat, and read wraps that in a lookup that tells
 * a process that does not exist from one that cannot be read. readAll applies read to every
 * numeric /proc entry, and childrenOf joins the children files of every thread of one process. The
 * gone/unreadable choices use errno as readSmallProcFile leaves it, so nothing may touch errno
 * between that call and the check.
 */
#include "Platform/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

namespace stagora {

// Opens without following links and retries opens and reads cut short by a signal. Reading stops
// at end of file or once the text passes 64 KiB. Each read adds up to 1024 bytes, so the text
// holds at most 66,560 bytes. On a read error, errno is restored after close so the caller sees
// the read's error, not close's.
std::optional<std::string> readSmallProcFile(const char* path) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > 64 * 1024) break;
    }
    ::close(fd);
    return text;
}

namespace {

// The whole field must be one number in T's range: "12" parses, while "12a", "" and an overflowing
// value do not.
template <class T>
bool parseNumber(std::string_view field, T& out) {
    auto result = std::from_chars(field.data(), field.data() + field.size(), out);
    return result.ec == std::errc() && result.ptr == field.data() + field.size();
}

// The identifiers of a children list, separated by blanks.
void appendIdentifiers(std::string_view text, std::vector<pid_t>& into) {
    // Tokens that are empty, not numeric or not positive are skipped; "12 34\n" appends 12 and 34.
    std::size_t position = 0;
    while (position < text.size()) {
        while (position < text.size() && (text[position] == ' ' || text[position] == '\n')) ++position;
        std::size_t end = position;
        while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
        pid_t pid = 0;
        if (end > position && parseNumber(text.substr(position, end - position), pid) && pid > 0) into.push_back(pid);
        position = end;
    }
}

}  // namespace

// The command name lies between the first "(" and the last ")", so a name such as "a) b" cannot
// shift the fields. The pid is the text before "(", with trailing blanks removed. Only the first
// 20 fields after ")" are split; fields[1] to fields[3] are the parent, group and session. For
// example, "42 (a) b) S 1 42 42 ..." gives pid 42, state 'S' and parent 1.
std::optional<ProcessStat> ProcessTable::parseStat(const std::string& text) {
    // "<pid> (<comm>) <state> <ppid> ... <starttime:22nd field> ..."
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcessStat stat;
    std::string_view head(text.data(), open);
    while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
    if (!parseNumber(head, stat.processIdentifier)) return std::nullopt;

    std::vector<std::string_view> fields;
    std::string_view rest(text);
    rest.remove_prefix(close + 1);
    std::size_t position = 0;
    while (position < rest.size() && fields.size() < 20) {
        while (position < rest.size() && (rest[position] == ' ' || rest[position] == '\n')) ++position;
        auto end = position;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
        if (end > position) fields.push_back(rest.substr(position, end - position));
        position = end;
    }
    // fields[0] is the state (3rd field), so the 22nd field is fields[19].
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    stat.state = fields[0][0];
    if (!parseNumber(fields[1], stat.parentProcessIdentifier)) return std::nullopt;
    if (!parseNumber(fields[2], stat.processGroup)) return std::nullopt;
    if (!parseNumber(fields[3], stat.session)) return std::nullopt;
    if (!parseNumber(fields[19], stat.startTicks)) return std::nullopt;
    return stat;
}

// A pid of zero or below is gone without touching /proc. A failed read counts as gone only for
// ENOENT or ESRCH; any other errno is unreadable. Text that does not parse, or whose pid differs
// from the one asked for, keeps the default kind, unreadable.
ProcessLookup ProcessTable::read(pid_t processIdentifier) const {
    ProcessLookup lookup;
    if (processIdentifier <= 0) {
        lookup.kind = ProcessLookup::Kind::gone;
        return lookup;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(processIdentifier));
    auto text = readSmallProcFile(path);
    if (!text) {
        // ESRCH shows up when the process ends between open and read.
        lookup.kind = (errno == ENOENT || errno == ESRCH) ? ProcessLookup::Kind::gone : ProcessLookup::Kind::unreadable;
        return lookup;
    }
    auto stat = parseStat(*text);
    if (!stat || stat->processIdentifier != processIdentifier) return lookup;
    lookup.kind = ProcessLookup::Kind::found;
    lookup.stat = *stat;
    return lookup;
}

std::optional<std::vector<ProcessStat>> ProcessTable::readAll() const {
    // Only names that start with 1 to 9 and are wholly numeric are processes, which skips entries
    // such as "self". errno is cleared before each readdir because a null result means either the
    // end or an error, and only errno tells them apart. A listing error discards the whole table.
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir("/proc"), ::closedir);
    if (!directory) return std::nullopt;
    std::vector<ProcessStat> table;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(directory.get());
        if (!entry) {
            if (errno != 0) return std::nullopt;
            break;
        }
        pid_t pid = 0;
        std::string_view name(entry->d_name);
        if (name.empty() || name[0] < '1' || name[0] > '9' || !parseNumber(name, pid)) continue;
        auto lookup = read(pid);
        // A process that ended since the folder was listed is simply no longer in the table.
        if (lookup.kind == ProcessLookup::Kind::found) table.push_back(lookup.stat);
    }
    return table;
}

// Reads <pid>/task/<tid>/children for every thread and joins them in listing order. A thread whose
// file has vanished (ENOENT, ESRCH) is skipped, and any other read failure gives nothing. `listed`
// requires at least one readable list, so a process whose threads all vanished gives nothing
// rather than an empty list.
std::optional<std::vector<pid_t>> ProcessTable::childrenOf(pid_t parent) const {
    if (parent <= 0) return std::nullopt;
    const std::string tasksPath = "/proc/" + std::to_string(parent) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(tasksPath.c_str()), ::closedir);
    if (!tasks) return std::nullopt;
    std::vector<pid_t> found;
    bool listed = false;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(tasks.get());
        if (!entry) {
            if (errno != 0) return std::nullopt;
            break;
        }
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        // A thread that ended meanwhile has handed its children to another one.
        const std::string children = tasksPath + "/" + entry->d_name + "/children";
        if (auto list = readSmallProcFile(children.c_str())) {
            appendIdentifiers(*list, found);
            listed = true;
        } else if (errno != ENOENT && errno != ESRCH) {
            // A list that could not be read (no descriptor left, no kernel support) is not an empty one.
            return std::nullopt;
        }
    }
    if (!listed) return std::nullopt;
    return found;
}

// Probes the calling thread's own children file once; the answer is kept for the life of the
// process.
bool ProcessTable::listsChildren() {
    static const bool lists = readSmallProcFile("/proc/thread-self/children").has_value();
    return lists;
}

// sysconf is asked once; an answer of zero or below is replaced by 100.
long ProcessTable::clockTicksPerSecond() {
    static const long ticks = [] {
        long value = ::sysconf(_SC_CLK_TCK);
        return value > 0 ? value : 100;
    }();
    return ticks;
}

// readlink adds no terminator, so the length it returns is used. A result that fills the whole
// 4096-byte buffer may be cut short and gives nothing, as do errors and an empty target.
std::optional<std::string> ProcessTable::executablePath(pid_t processIdentifier) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(processIdentifier));
    char target[4096];
    ssize_t n = ::readlink(path, target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
    return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace stagora
