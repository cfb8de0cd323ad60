#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace stagora {

// The per-user folder layout: four base folders found once at start and every
// folder and file derived from them. An immutable value, copied freely.
class ApplicationPaths {
public:
    using Path = std::filesystem::path;
    // Looks up an environment variable; nothing when unset.
    using EnvironmentLookup = std::function<std::optional<std::string>(const char*)>;

    ApplicationPaths(Path applicationSupport, Path caches, Path reaperResource, Path userAudioPlugIns);

    // The layout of this user: $XDG_DATA_HOME/Stagora, $XDG_CACHE_HOME/Stagora,
    // $XDG_CONFIG_HOME/REAPER and the home folder (whose .vst3 holds the plug-ins).
    static ApplicationPaths live();
    static ApplicationPaths live(const EnvironmentLookup& environment);

    const Path& applicationSupport() const { return applicationSupport_; }
    const Path& caches() const { return caches_; }
    const Path& reaperResource() const { return reaperResource_; }
    const Path& userAudioPlugIns() const { return userAudioPlugIns_; }

    Path logs() const { return applicationSupport_ / "Logs"; }
    Path backups() const { return applicationSupport_ / "Backups"; }
    Path downloads() const { return applicationSupport_ / "Downloads"; }
    Path credentials() const { return applicationSupport_ / "Credentials"; }
    Path updates() const { return applicationSupport_ / "Updates"; }
    Path components() const { return applicationSupport_ / "Components"; }
    Path currentFullPack() const { return components() / "Full" / "current"; }
    Path runtimeIPC() const { return caches_ / "Runtime"; }
    Path bridgeIntegrationRoot() const { return reaperResource_.parent_path() / "Stagora Bridge"; }
    Path reaperRuntimeHeartbeat() const { return bridgeIntegrationRoot() / "reaper-runtime-listener.heartbeat"; }
    Path stagoraScripts() const { return reaperResource_ / "Scripts" / "Stagora"; }
    Path vst3() const { return userAudioPlugIns_ / ".vst3"; }

    // Creates the seven base folders (0700, parents too); throws the first failure
    // as it came and stops there. Existing folders are no error.
    void prepare() const;

    using CreationDate = std::optional<std::chrono::system_clock::time_point>;
    // Reads the creation date of an entry; nothing when it cannot be read.
    using CreationDateReader = std::function<CreationDate(const Path&)>;

    // Keeps the newest "REAPER-" backup, removes every "Components-" backup, leaves
    // everything else. Never throws. Dates come from `creationDate` below unless a
    // reader is given.
    void removeObsoleteBackups() const;
    void removeObsoleteBackups(const CreationDateReader& creationDate) const;

    // The birth time where the file system keeps one, else the modification time; links
    // are not followed. Nothing when neither can be read.
    static CreationDate creationDate(const Path& path);
    // The same choice made on the answer of statx(2).
    static CreationDate creationDate(const struct ::statx& status);

    friend bool operator==(const ApplicationPaths&, const ApplicationPaths&) = default;

private:
    Path applicationSupport_;
    Path caches_;
    Path reaperResource_;
    Path userAudioPlugIns_;
};

// "." and ".." removed lexically, no trailing separator; links are not resolved.
std::filesystem::path standardizedPath(const std::filesystem::path& path);

// Creates a folder and its missing parents, each with the given mode. Existing
// folders are left as they are. Throws std::filesystem::filesystem_error.
void createDirectories(const std::filesystem::path& path, unsigned mode);

}  // namespace stagora
