/*
 * Builds the per-user folder layout, creates its folders with an exact mode, reads entry dates and
 * prunes old backups. live works out the home folder and the XDG bases, and the constructor
 * standardizes the four base paths. prepare creates every derived folder through
 * createDirectories, and removeObsoleteBackups lists Backups and uses a date reader to keep only
 * the newest "REAPER-" entry.
 */
#include "Models/ApplicationPaths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace stagora {

namespace fs = std::filesystem;

// lexically_normal can leave a trailing "/", as in "/a/b/"; the loop strips it, and the size check
// keeps the root "/" intact.
fs::path standardizedPath(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

void createDirectories(const fs::path& path, unsigned mode) {
    fs::path target = standardizedPath(path);
    std::vector<fs::path> missing;
    // Walks upward until an existing entry is found, collecting the missing ones deepest first; an
    // existing ancestor that is not a folder ends the call with not_a_directory.
    for (fs::path p = target; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                throw fs::filesystem_error("not a folder", p, std::make_error_code(std::errc::not_a_directory));
            }
            break;
        }
        missing.push_back(p);
        // At the root the parent of a path is the path itself, so the loop would otherwise never
        // end.
        if (p == p.parent_path()) break;
    }
    // Creates the shallowest folder first, because mkdir needs its parent to exist; only newly
    // created folders get the mode, and existing ones keep theirs.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode) != 0) {
            // The folder may have been created by someone else in between; that counts as success
            // only if the entry is a folder.
            if (errno == EEXIST) {
                struct stat st {};
                if (::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            }
            throw fs::filesystem_error("cannot create folder", *it, std::error_code(errno, std::generic_category()));
        }
        // mkdir honours the umask; the mode asked for is the mode wanted. The folder is
        // opened without following links so that the mode lands on what was created.
        int fd = ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || ::fchmod(fd, mode) != 0) {
            // errno is captured before close, which may overwrite it.
            std::error_code error(errno, std::generic_category());
            if (fd >= 0) ::close(fd);
            throw fs::filesystem_error("cannot set the mode of folder", *it, error);
        }
        ::close(fd);
    }
}

ApplicationPaths::ApplicationPaths(Path applicationSupport, Path caches, Path reaperResource, Path userAudioPlugIns)
    : applicationSupport_(standardizedPath(applicationSupport)),
      caches_(standardizedPath(caches)),
      reaperResource_(standardizedPath(reaperResource)),
      userAudioPlugIns_(standardizedPath(userAudioPlugIns)) {}

ApplicationPaths ApplicationPaths::live() {
    return live([](const char* name) -> std::optional<std::string> {
        if (const char* value = std::getenv(name)) return std::string(value);
        return std::nullopt;
    });
}

ApplicationPaths ApplicationPaths::live(const EnvironmentLookup& environment) {
    fs::path home;
    // An empty HOME counts as unset; the password database comes next, and "/" is the last resort.
    if (auto value = environment("HOME"); value && !value->empty()) {
        home = *value;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    } else {
        home = "/";
    }
    // XDG base folders must be absolute; anything else is ignored, as the XDG rules say.
    auto base = [&](const char* variable, const char* fallback) {
        // A relative value is ignored, e.g. XDG_CACHE_HOME="cache" gives home/.cache.
        if (auto value = environment(variable); value && !value->empty() && (*value)[0] == '/') return fs::path(*value);
        return home / fallback;
    };
    fs::path data = base("XDG_DATA_HOME", ".local/share");
    fs::path cache = base("XDG_CACHE_HOME", ".cache");
    fs::path config = base("XDG_CONFIG_HOME", ".config");
    // The REAPER folder sits under the config base, and the home folder itself is passed as the
    // plug-in base.
    return ApplicationPaths(data / "Stagora", cache / "Stagora", config / "REAPER", home);
}

void ApplicationPaths::prepare() const {
    // The folders are created in list order, and the first exception leaves the later ones
    // uncreated.
    for (const Path& folder : {applicationSupport_, caches_, logs(), backups(), downloads(), components(), runtimeIPC()}) {
        createDirectories(folder, 0700);
    }
}

namespace {

ApplicationPaths::CreationDate timePoint(const struct statx_timestamp& t) {
    using namespace std::chrono;
    // duration_cast truncates when the clock is coarser than nanoseconds.
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(t.tv_sec) + nanoseconds(t.tv_nsec)));
}

}  // namespace

ApplicationPaths::CreationDate ApplicationPaths::creationDate(const struct ::statx& status) {
    // Not every file system records birth times; there the modification time stands in,
    // so that pruning still finds the newest backup instead of treating all as equal.
    if (status.stx_mask & STATX_BTIME) return timePoint(status.stx_btime);
    if (status.stx_mask & STATX_MTIME) return timePoint(status.stx_mtime);
    return std::nullopt;
}

ApplicationPaths::CreationDate ApplicationPaths::creationDate(const Path& path) {
    struct ::statx status {};
    // AT_SYMLINK_NOFOLLOW reads a link's own times; a failed call gives nothing rather than
    // throwing.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &status) != 0) {
        return std::nullopt;
    }
    return creationDate(status);
}

void ApplicationPaths::removeObsoleteBackups() const {
    removeObsoleteBackups([](const Path& path) { return creationDate(path); });
}

void ApplicationPaths::removeObsoleteBackups(const CreationDateReader& creationDate) const {
    struct Entry {
        fs::path path;
        CreationDate date;
    };
    std::vector<Entry> reaper;
    std::vector<fs::path> components;
    std::error_code ec;
    // A missing or unreadable Backups folder removes nothing; an error during iteration stops the
    // listing, but the entries gathered so far are still pruned.
    fs::directory_iterator it(backups(), ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (name.starts_with("REAPER-")) {
            CreationDate date;
            // A throwing reader leaves the date empty, so that entry sorts last.
            try {
                date = creationDate(it->path());
            } catch (...) {
                // An unreadable date sorts as the distant past.
            }
            reaper.push_back({it->path(), date});
        } else if (name.starts_with("Components-")) {
            components.push_back(it->path());
        }
    }
    // Newest first; an unreadable date is the distant past; equal dates keep listing order.
    std::stable_sort(reaper.begin(), reaper.end(), [](const Entry& a, const Entry& b) {
        if (!a.date) return false;
        if (!b.date) return true;
        return *a.date > *b.date;
    });
    for (const auto& path : components) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    // Index 0 survives: the newest backup or, when no date could be read, the first one listed.
    // Removal errors are ignored.
    for (std::size_t i = 1; i < reaper.size(); ++i) {
        std::error_code ignored;
        fs::remove_all(reaper[i].path, ignored);
    }
}

}  // namespace stagora
