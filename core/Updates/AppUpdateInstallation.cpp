/*
 * Prepares and starts the replacement of the installed bundle and keeps the markers that carry
 * facts across the restart. `preflight` checks where the bundle sits and that it may be written.
 * `start` checks the pid and version, writes the script and a fresh log into the updates folder,
 * and starts `/bin/sh` through a double fork. `confirmLaunch` writes the "launched-<version>" file
 * that the script waits for; it builds the name the same way `start` builds the marker argument.
 * `rememberRunningRuntime` and `consumeRunningRuntime` write and remove a second file that the new
 * version reads once.
 */
#include "Updates/AppUpdateInstallation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "Models/ApplicationPaths.h"
#include "Platform/AtomicFileWriter.h"
#include "Platform/FileDescriptor.h"
#include "SignedFeeds/AppUpdateError.h"
#include "Support/UUID.h"

namespace fs = std::filesystem;

namespace stagora {

namespace {

// A marker or script name must stay one entry of the updates folder.
bool isPlainName(const std::string& name) {
    // Refuses "", ".", "..", any name holding '/' or NUL; e.g. "launched-1/../x" is refused.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool entryExists(const fs::path& path) {
    struct stat st {};
    // `lstat` does not follow a link, so a dangling symbolic link still counts as an existing
    // entry.
    return ::lstat(path.c_str(), &st) == 0;
}

// The variables the reopened application needs to find the user's session; nothing else of ours
// reaches the script.
std::vector<std::string> scriptEnvironment() {
    // PATH is fixed, whatever the caller's PATH holds.
    std::vector<std::string> environment{"PATH=/usr/local/bin:/usr/bin:/bin"};
    for (const char* name : {"HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "DISPLAY",
                             "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                             "XDG_CACHE_HOME", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS"}) {
        // Variables that are unset are left out, not passed as empty.
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

// The pointers point into `strings`, which must outlive the result and stay unchanged; the final
// null pointer ends the list for `execve`.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& text : strings) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Starts /bin/sh in a session of its own through an intermediate child that exits at once, so the
// script is nobody's child here (a subreaper parent sees it only as an adopted orphan) and nothing
// waits for it. An exec failure travels back through a close-on-exec pipe.
void launchDetached(std::vector<std::string> arguments, int logFD) {
    // Everything the child needs is built before the fork, so the child never has to allocate.
    std::vector<std::string> environment = scriptEnvironment();
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(environment);
    FileDescriptor null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null) throw std::system_error(errno, std::generic_category(), "open /dev/null");
    int ends[2];
    // Both ends close on exec, so a successful `execve` closes the child's write end and the
    // parent's read then sees end of file.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);

    pid_t middle = ::fork();
    if (middle < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (middle == 0) {
        // Only async-signal-safe calls from here on.
        auto fail = [&](int error) {
            (void)!::write(writeEnd.get(), &error, sizeof error);
            ::_exit(127);
        };
        // The intermediate child becomes session leader; the script, its child, stays in that
        // session without being its leader.
        if (::setsid() < 0) fail(errno);
        pid_t script = ::fork();
        if (script < 0) fail(errno);
        // The intermediate child exits at once, so the `waitpid` below returns quickly and the
        // script is left an orphan.
        if (script > 0) ::_exit(0);
        sigset_t empty;
        ::sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        // Dispositions set to ignore survive exec, and so does the signal mask, so both are reset
        // here before the shell starts.
        for (int number = 1; number < NSIG; ++number) {
            if (number != SIGKILL && number != SIGSTOP) ::signal(number, SIG_DFL);
        }
        // Standard input reads from /dev/null; standard output and error append to the log.
        if (::dup2(null.get(), 0) < 0 || ::dup2(logFD, 1) < 0 || ::dup2(logFD, 2) < 0) fail(errno);
        // Everything above standard error closes at exec; the pipe's end already does.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // Working in "/" keeps the script from holding any other folder as its working directory.
        if (::chdir("/") != 0) fail(errno);
        ::execve("/bin/sh", argv.data(), envp.data());
        fail(errno);
    }
    // The parent must drop its copy of the write end, or the read below would never see end of
    // file.
    writeEnd.reset();
    int status = 0;
    // Reaps the intermediate child, retrying on EINTR; its status is not used.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    do {
        got = ::read(readEnd.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    // A full int means exec failed with that errno; 0 bytes means exec succeeded; a partial read
    // becomes EIO.
    if (got == static_cast<ssize_t>(sizeof error)) throw std::system_error(error, std::generic_category(), "exec /bin/sh");
    if (got != 0) throw std::system_error(EIO, std::generic_category(), "starting the install script");
}

// Negative durations are written as 0; e.g. -5 s becomes "0".
std::string seconds(std::chrono::seconds value) { return std::to_string(value.count() < 0 ? 0 : value.count()); }

}  // namespace

fs::path AppUpdateInstallation::standardized(const fs::path& path) {
    // A trailing separator survives `lexically_normal` as an empty filename. "/opt/X.app/" then
    // drops it through `parent_path` and becomes "/opt/X.app". A path without a relative part,
    // such as "/", is left as it is.
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

std::vector<fs::path> AppUpdateInstallation::standardFolders() {
    // The live layout's plug-in base is the user's home folder, resolved as everywhere else.
    return standardFolders(ApplicationPaths::live().userAudioPlugIns());
}

std::vector<fs::path> AppUpdateInstallation::standardFolders(const fs::path& home) {
    return {"/opt", standardized(home / ".local" / "opt")};
}

void AppUpdateInstallation::preflight(const fs::path& appURL, const std::vector<fs::path>& applicationFolders) {
    const fs::path app = standardized(appURL);
    const fs::path parent = app.parent_path();
    // A bare ".app" has no extension in `std::filesystem` terms, so it fails here.
    if (app.extension() != ".app" || app.stem().empty()) throw AppUpdateError(AppUpdateError::Case::notInApplications);
    bool inFolder = false;
    for (const auto& folder : applicationFolders) {
        // The folders are compared as text after both sides are standardized; symbolic links are
        // not resolved.
        if (parent.native() == standardized(folder).native()) inFolder = true;
    }
    if (!inFolder) throw AppUpdateError(AppUpdateError::Case::notInApplications);
    // `access` checks write permission with the real user and group IDs.
    if (::access(parent.c_str(), W_OK) != 0 || ::access(app.c_str(), W_OK) != 0) {
        throw AppUpdateError(AppUpdateError::Case::notWritable);
    }
}

void AppUpdateInstallation::rememberRunningRuntime(const fs::path& updatesRoot) {
    // The file holds "1"; the UUID gives the temporary name used while writing.
    AtomicFileWriter::write("1", updatesRoot / resumeRuntimeName, ".resume-runtime-" + UUID::random().uuidString(), {});
}

bool AppUpdateInstallation::consumeRunningRuntime(const fs::path& updatesRoot) noexcept {
    try {
        const fs::path marker = updatesRoot / resumeRuntimeName;
        if (!entryExists(marker)) return false;
        // True only when this call's `unlink` succeeded; a path operation that throws also gives
        // false.
        return ::unlink(marker.c_str()) == 0;
    } catch (...) {
        return false;
    }
}

bool AppUpdateInstallation::confirmLaunch(const fs::path& updatesRoot, const std::string& version) noexcept {
    try {
        const std::string name = launchMarkerPrefix + version;
        if (version.empty() || !isPlainName(name)) return false;
        if (!entryExists(updatesRoot)) return false;
        const fs::path marker = updatesRoot / name;
        // An existing marker means the launch was already confirmed, so only the first call
        // returns true.
        if (entryExists(marker)) return false;
        // The marker's content is the version; the script only tests that it exists.
        AtomicFileWriter::write(version, marker, ".launched-" + UUID::random().uuidString(), {});
        return true;
    } catch (...) {
        return false;
    }
}

void AppUpdateInstallation::start(const fs::path& stagedApp, const fs::path& currentApp, const fs::path& updatesRoot,
                                  const std::string& version, pid_t processID, const AppUpdateInstallationTiming& timing) {
    // A pid of 0 or below would make the script's probe cover a whole group or every process.
    if (processID <= 0) throw std::invalid_argument("the application's process identifier must be positive");
    const std::string markerName = launchMarkerPrefix + version;
    // The same rule as in `confirmLaunch`, so both sides agree on the marker's path.
    if (version.empty() || !isPlainName(markerName)) throw std::invalid_argument("the version is not a plain name");

    std::error_code ignored;
    const fs::path script = updatesRoot / scriptName;
    // A leftover script is removed first, with errors ignored, before the new one is written.
    fs::remove(script, ignored);
    AtomicFileWriter::write(scriptText(), script, ".install-update-" + UUID::random().uuidString(), {});

    const fs::path log = updatesRoot / logName;
    // The old log is removed first. O_EXCL with O_NOFOLLOW then makes the open fail if anything
    // reappears at that name, so a link there is never followed.
    fs::remove(log, ignored);
    FileDescriptor logFD(::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    // `fchmod` sets 0600 whatever the umask took away.
    if (!logFD || ::fchmod(logFD.get(), 0600) != 0) throw AppUpdateError(AppUpdateError::Case::notWritable);

    // The order matches the script's positional arguments. The script path becomes $0, which the
    // script's exit trap deletes. An empty opener arrives as "" and selects the script's own
    // opener.
    launchDetached({"/bin/sh", script.string(), std::to_string(processID), standardized(currentApp).string(),
                    stagedApp.string(), (updatesRoot / backupName).string(), (updatesRoot / markerName).string(),
                    timing.opener.string(), seconds(timing.confirm), seconds(timing.others), seconds(timing.quit)},
                   logFD.get());
}

}  // namespace stagora
