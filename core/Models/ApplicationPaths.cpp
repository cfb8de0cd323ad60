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

fs::path standardizedPath(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

void createDirectories(const fs::path& path, unsigned mode) {
    fs::path target = standardizedPath(path);
    std::vector<fs::path> missing;
    for (fs::path p = target; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                throw fs::filesystem_error("not a folder", p, std::make_error_code(std::errc::not_a_directory));
            }
            break;
        }
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode) != 0) {
            if (errno == EEXIST) {
                struct stat st {};
                if (::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            }
            throw fs::filesystem_error("cannot create folder", *it, std::error_code(errno, std::generic_category()));
        }
        // mkdir honours the umask; the mode asked for is the mode wanted.
        ::chmod(it->c_str(), mode);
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
    if (auto value = environment("HOME"); value && !value->empty()) {
        home = *value;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    } else {
        home = "/";
    }
    // XDG base folders must be absolute; anything else is ignored, as the XDG rules say.
    auto base = [&](const char* variable, const char* fallback) {
        if (auto value = environment(variable); value && !value->empty() && (*value)[0] == '/') return fs::path(*value);
        return home / fallback;
    };
    fs::path data = base("XDG_DATA_HOME", ".local/share");
    fs::path cache = base("XDG_CACHE_HOME", ".cache");
    fs::path config = base("XDG_CONFIG_HOME", ".config");
    return ApplicationPaths(data / "Stagora", cache / "Stagora", config / "REAPER", home);
}

void ApplicationPaths::prepare() const {
    for (const Path& folder : {applicationSupport_, caches_, logs(), backups(), downloads(), components(), runtimeIPC()}) {
        createDirectories(folder, 0700);
    }
}

namespace {

// Birth time where the file system keeps one, else the modification time.
std::optional<long double> creationDate(const fs::path& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &stx) != 0) return std::nullopt;
    if (stx.stx_mask & STATX_BTIME) return stx.stx_btime.tv_sec + stx.stx_btime.tv_nsec / 1e9L;
    if (stx.stx_mask & STATX_MTIME) return stx.stx_mtime.tv_sec + stx.stx_mtime.tv_nsec / 1e9L;
    return std::nullopt;
}

}  // namespace

void ApplicationPaths::removeObsoleteBackups() const {
    struct Entry {
        fs::path path;
        std::optional<long double> date;
    };
    std::vector<Entry> reaper;
    std::vector<fs::path> components;
    std::error_code ec;
    fs::directory_iterator it(backups(), ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (name.starts_with("REAPER-")) {
            reaper.push_back({it->path(), creationDate(it->path())});
        } else if (name.starts_with("Components-")) {
            components.push_back(it->path());
        }
    }
    // Newest first; an unreadable date is the distant past; equal dates keep listing order.
    std::stable_sort(reaper.begin(), reaper.end(), [](const Entry& a, const Entry& b) {
        long double da = a.date.value_or(-1e30L), db = b.date.value_or(-1e30L);
        return da > db;
    });
    for (const auto& path : components) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    for (std::size_t i = 1; i < reaper.size(); ++i) {
        std::error_code ignored;
        fs::remove_all(reaper[i].path, ignored);
    }
}

}  // namespace stagora
