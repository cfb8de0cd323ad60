/*
 * Compares the source fingerprint near the top of the installed REAPER bridge script with the one
 * in the bundled script and, when they differ, rewrites the installed file by writing a sibling
 * and renaming it into place. refreshIfStale runs the steps in order: folder check, lstat of the
 * installed path, header read and fingerprint, bundled read and fingerprint, comparison,
 * replacement. Each failure maps to its own reason code. The lstat record taken first also
 * supplies the permission bits the replacement keeps.
 */
#include "Reaper/ReaperBridgeScriptRefresher.h"

#include "Reaper/ReaperSetupFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "Platform/AtomicFileWriter.h"
#include "Platform/BoundedFileReader.h"
#include "Platform/FileDescriptor.h"
#include "Support/UUID.h"

namespace stagora {

namespace {

// Only lower-case letters count, so an upper-case hex digit ends a digit run in fingerprint().
bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Opens a file for reading without blocking on a FIFO and accepts it only as a regular file.
FileDescriptor openRegularFile(const std::filesystem::path& path, int extraFlags) {
    // O_NONBLOCK keeps open() from waiting for a writer when a FIFO sits at the path; O_CLOEXEC
    // keeps the descriptor out of child processes.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags));
    if (!fd) return {};
    struct stat status {};
    // fstat on the opened descriptor judges the file actually opened, not whatever the path names
    // afterwards.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
    return fd;
}

}  // namespace

std::shared_ptr<ReaperBridgeScriptRefresher> ReaperBridgeScriptRefresher::live(const ApplicationBundle& bundle,
                                                                             const Path& reaperResource) {
    return std::make_shared<ReaperBridgeScriptRefresher>(bundle.resourcesFolder() / "Installers" / "ReaScripts" / "Stagora.lua",
                                                         reaperResource / "Scripts" / "Stagora" / "Stagora.lua");
}

ReaperBridgeRefreshOutcome ReaperBridgeScriptRefresher::refreshIfStale() {
    try {
        // A parent folder that fails validation stops the refresh before the script itself is
        // examined.
        if (!isSafeDirectory(installed_.parent_path())) return ReaperBridgeRefreshOutcome::failed("installed_bridge_unsafe_path");
        struct stat status {};
        // lstat rather than stat, so a symbolic link at the script's own path is seen as a link
        // and refused below instead of followed.
        if (::lstat(installed_.c_str(), &status) != 0) {
            // Either error means no script exists at the path; that is reported, not treated as a
            // failure, and nothing is installed.
            if (errno == ENOENT || errno == ENOTDIR) return ReaperBridgeRefreshOutcome::notInstalled();
            return ReaperBridgeRefreshOutcome::failed("installed_bridge_unreadable");
        }
        if (S_ISLNK(status.st_mode)) return ReaperBridgeRefreshOutcome::failed("installed_bridge_symlink");
        if (!S_ISREG(status.st_mode)) return ReaperBridgeRefreshOutcome::failed("installed_bridge_not_a_file");
        // Between this examination and the open, a swapped-in link or FIFO is still refused by
        // readHeader's O_NOFOLLOW and regular-file check.
        if (afterExamination_) afterExamination_();
        auto header = readHeader(installed_);
        if (!header) return ReaperBridgeRefreshOutcome::failed("installed_bridge_unreadable");
        auto installedFingerprint = fingerprint(*header);
        if (!installedFingerprint) return ReaperBridgeRefreshOutcome::failed("installed_bridge_without_fingerprint");
        auto script = readBundled(bundled_);
        if (!script) return ReaperBridgeRefreshOutcome::failed("bundled_bridge_unreadable");
        // The bundled script is searched over the same first headerBytes as the installed header,
        // so both fingerprints are found under the same rule.
        auto bundledFingerprint = fingerprint(std::string_view(*script).substr(0, headerBytes));
        if (!bundledFingerprint) return ReaperBridgeRefreshOutcome::failed("bundled_bridge_without_fingerprint");
        if (*installedFingerprint == *bundledFingerprint) return ReaperBridgeRefreshOutcome::current();
        // Masking the lstat mode with 0777 keeps the rwx bits and drops the file type and any
        // setuid, setgid or sticky bit: mode 0100755 gives 0755.
        if (!replaceInstalled(*script, status.st_mode & 0777)) return ReaperBridgeRefreshOutcome::failed("bridge_replace_failed");
        return ReaperBridgeRefreshOutcome::replaced(*installedFingerprint, *bundledFingerprint);
    } catch (...) {
        // The supervisor relies on this never throwing; an allocation failure or a failed
        // random source leaves the script as it was.
        return ReaperBridgeRefreshOutcome::failed("bridge_replace_failed");
    }
}

std::optional<std::string> ReaperBridgeScriptRefresher::readHeader(const Path& path) {
    auto fd = openRegularFile(path, O_NOFOLLOW);
    if (!fd) return std::nullopt;
    std::string header;
    if (BoundedFileReader::readAtMost(fd.get(), headerBytes, header) != 0) return std::nullopt;
    // Cut back to headerBytes so the fingerprint search never looks past the header window.
    if (header.size() > headerBytes) header.resize(headerBytes);
    return header;
}

std::optional<std::string> ReaperBridgeScriptRefresher::readBundled(const Path& path) {
    auto fd = openRegularFile(path, 0);
    if (!fd) return std::nullopt;
    struct stat status {};
    // A negative size or one above maximumBundledBytes (64 MiB) is refused before anything is
    // read.
    if (::fstat(fd.get(), &status) != 0 || status.st_size < 0 ||
        static_cast<std::uint64_t>(status.st_size) > maximumBundledBytes) {
        return std::nullopt;
    }
    // Sized by the file itself; a script that grows while it is read is not taken half.
    return BoundedFileReader::readUpTo(fd.get(), static_cast<std::size_t>(status.st_size));
}

// Example: in a buffer holding the marker followed by a newline, then the marker with 64 hex
// digits, the first occurrence is passed over and the second's digits are returned.
std::optional<std::string> ReaperBridgeScriptRefresher::fingerprint(std::string_view buffer) {
    std::size_t from = 0;
    while (true) {
        auto found = buffer.find(fingerprintMarker, from);
        if (found == std::string_view::npos) return std::nullopt;
        std::size_t digitsStart = found + fingerprintMarker.size();
        std::size_t digitsEnd = digitsStart;
        while (digitsEnd < buffer.size() && isLowerHexDigit(buffer[digitsEnd])) ++digitsEnd;
        std::size_t count = digitsEnd - digitsStart;
        if (count == 0) {
            // Resuming just past the marker guarantees the loop moves forward.
            from = digitsStart;
            continue;
        }
        // The run is read to its end, so 63 digits fail and so do 65.
        if (count != 64) return std::nullopt;
        return std::string(buffer.substr(digitsStart, 64));
    }
}

bool ReaperBridgeScriptRefresher::replaceInstalled(std::string_view contents, mode_t permissions) const {
    const std::string temporaryName = "." + installed_.filename().string() + "." + UUID::random().uuidString() + ".refresh";
    // The sibling lives in the same folder, so the final rename stays on one file system.
    const Path temporary = installed_.parent_path() / temporaryName;
    AtomicFileWriter::Options options;
    // Private while it is written; the installed script's own bits only once it is complete.
    options.mode = 0600;
    // Runs after the contents are written and before the rename; a failed chmod throws, the write
    // aborts and the catch below returns false.
    options.beforeRename = [&temporary, permissions] {
        if (::chmod(temporary.c_str(), permissions) != 0) throw std::system_error(errno, std::generic_category(), "chmod");
    };
    try {
        AtomicFileWriter::write(contents, installed_, temporaryName, options);
        return true;
    } catch (const std::exception&) {
        // The writer has removed its temporary file; the installed script is unchanged.
        return false;
    }
}

bool ReaperBridgeScriptRefresher::isSafeDirectory(const Path& folder) {
    // An empty path, as when installed_ has no parent component, is refused outright.
    if (folder.empty()) return false;
    try {
        // validateDirectory reports a bad path by throwing; that is turned into false here.
        ReaperSetupFiles::validateDirectory(folder);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace stagora
