#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace stagora {

// What the install script is told beyond the five paths: who opens the new version and how long
// it waits. The defaults are the ones the application uses; tests shorten the waits and give a
// recording opener.
struct AppUpdateInstallationTiming {
    // Program run as `opener <app>`; empty uses the script's own, which starts
    // <app>/Contents/MacOS/StagoraApp in a session of its own.
    std::filesystem::path opener;
    // How long the old application may take to quit.
    std::chrono::seconds quit{600};
    // How long the new version has to write its launch marker.
    std::chrono::seconds confirm{120};
    // How long another running copy of the installed application may take to go away.
    std::chrono::seconds others{30};

    bool operator==(const AppUpdateInstallationTiming&) const = default;
};

// Replacing the installed application: the checks before an update, the hand-over to the install
// script that swaps the bundles once the application has quit, and the two markers that carry
// facts across that restart. Keeps no state of its own.
class AppUpdateInstallation {
public:
    static constexpr const char* scriptName = "install-update.sh";
    static constexpr const char* logName = "install-update.log";
    static constexpr const char* backupName = "previous.noindex";
    static constexpr const char* resumeRuntimeName = "resume-runtime";
    static constexpr const char* launchMarkerPrefix = "launched-";

    // The folders an installed application may sit in directly: /opt and ~/.local/opt.
    static std::vector<std::filesystem::path> standardFolders();
    // The same below a given home folder.
    static std::vector<std::filesystem::path> standardFolders(const std::filesystem::path& home);

    // Throws AppUpdateError::notInApplications unless `appURL` is an ".app" bundle directly inside
    // one of `applicationFolders`, and notWritable unless the current user may write both that
    // folder and the bundle.
    static void preflight(const std::filesystem::path& appURL, const std::vector<std::filesystem::path>& applicationFolders);

    // Notes that a runtime ran before the update, so that the new version starts it again.
    static void rememberRunningRuntime(const std::filesystem::path& updatesRoot);
    // True when the note existed and was removed.
    static bool consumeRunningRuntime(const std::filesystem::path& updatesRoot) noexcept;
    // True the first time a version reports its launch while the updates folder exists.
    static bool confirmLaunch(const std::filesystem::path& updatesRoot, const std::string& version) noexcept;

    // Writes the install script and its log into `updatesRoot` and starts the script detached
    // (its own session, no parent that waits for it), so that it outlives this process. Returns
    // once the script runs; throws when it cannot be written or started.
    static void start(const std::filesystem::path& stagedApp, const std::filesystem::path& currentApp,
                      const std::filesystem::path& updatesRoot, const std::string& version, pid_t processID,
                      const AppUpdateInstallationTiming& timing = {});

    // The install script. Arguments: pid app staged backup marker [opener] [confirm] [others] [quit].
    static const std::string& scriptText();

    // "." and ".." removed, no trailing separator.
    static std::filesystem::path standardized(const std::filesystem::path& path);
};

}  // namespace stagora
