/*
 * Copies the fixed set of state documents from a source data folder into the destination data
 * folder, one item at a time, without overwriting anything. transferFolder and transferCheckout
 * pick the source folder, and transferStateDirectory checks that source and destination are
 * separate, canonical and owned. transferItem then validates an item, copies it into a temporary
 * sibling, validates the copy, rechecks the source's stamps and renames without replacing. Rule
 * breaks become rejected states and any other exception becomes a failed state, so every outcome
 * lands in a report with one entry per allowed filename.
 */
#include "StateTransfer/CurrentStateTransfer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <vector>

#include "Models/ApplicationPaths.h"
#include "Platform/AtomicFileWriter.h"
#include "Platform/FileDescriptor.h"
#include "StateTransfer/CurrentStateTransferValidation.h"
#include "Support/UUID.h"

namespace stagora {

namespace fs = std::filesystem;
namespace Validation = CurrentStateTransferValidation;

namespace {

const char* const separationText = "Source and destination must be separate data directories.";
const char* const unavailableText = "Source or destination is unavailable.";
const char* const invalidSourcePathText = "Invalid source path.";
const char* const sourceChangedText = "Source changed during transfer.";
const char* const copyFailedText = "Copy failed.";

// The read buffer is 1 << 20 = 1,048,576 bytes, allocated once per item and reused for every file
// inside it.
constexpr std::size_t copyChunkBytes = 1 << 20;

// The error is thrown as filesystem_error rather than as a validation error, so transferItem
// reports it as failed instead of rejected.
[[noreturn]] void fileLayerFailure(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Uses lstat, so a link counts as existing even when its target is missing.
bool entryExists(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// A link to a folder does not count as a folder here, so a linked ".stagora" does not mark a
// checkout.
bool isDirectory(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// True only for a strictly longer path below `outer` at a component boundary. With outer "/a/b",
// "/a/b/c" is within but "/a/bc" is not; with outer "/", every longer absolute path is within.
bool isWithin(const std::string& inner, const std::string& outer) {
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           (outer.back() == '/' || inner[outer.size()] == '/');
}

// Keeps the modification time of the source, as a file manager's copy does.
void copyTimes(int fd, const struct stat& status) {
    // The access time is kept as well, as the first of the two entries that futimens takes.
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    ::futimens(fd, times);
}

// Copies one validated entry without following links or blocking on a FIFO put in its
// place; the new entries are owner-only. A change of the source meanwhile is caught by
// comparing stamps afterwards. Every file of the item goes through the one `buffer`.
void copyEntry(const fs::path& source, const fs::path& target, int depth, std::span<char> buffer) {
    // Depth 0 is the item itself, so entries down to depth maximumDepth are copied and the next
    // level fails with ELOOP.
    if (depth > Validation::maximumDepth) fileLayerFailure("too deep", source, ELOOP);
    // O_NOFOLLOW makes the open fail for a link at the path, and O_NONBLOCK keeps the open of a
    // FIFO from waiting for a writer. The type is then taken from the open descriptor, so it
    // describes exactly what gets read.
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) fileLayerFailure("cannot open", source, errno);
    struct stat status {};
    if (::fstat(in.get(), &status) != 0) fileLayerFailure("cannot examine", source, errno);

    if (S_ISDIR(status.st_mode)) {
        if (::mkdir(target.c_str(), 0700) != 0) fileLayerFailure("cannot create", target, errno);
        // entriesOf takes over the duplicate and closes it, while `in` keeps its own descriptor.
        for (const auto& name : Validation::entriesOf(::dup(in.get()), source)) copyEntry(source / name, target / name, depth + 1, buffer);
        // The folder's times are set only after its children exist, because creating them changes
        // the folder's modification time.
        FileDescriptor folder(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder) copyTimes(folder.get(), status);
        return;
    }
    if (!S_ISREG(status.st_mode)) fileLayerFailure("not a regular file", source, EINVAL);
    // The descriptor of a regular file may block again; reads below are ordinary.
    ::fcntl(in.get(), F_SETFL, O_RDONLY);

    // O_EXCL with O_NOFOLLOW refuses anything already at the target, a link included.
    FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) fileLayerFailure("cannot create", target, errno);
    while (true) {
        ssize_t count = ::read(in.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            fileLayerFailure("cannot read", source, errno);
        }
        if (count == 0) break;
        if (int error = AtomicFileWriter::writeAll(out.get(), std::string_view(buffer.data(), count)); error != 0) {
            fileLayerFailure("cannot write", target, error);
        }
    }
    // The close result is checked because a write error can first surface there.
    copyTimes(out.get(), status);
    if (int error = out.close(); error != 0) fileLayerFailure("cannot close", target, error);
}

// Removes a temporary copy on every way out of a document's transfer.
class TemporaryCopy {
public:
    explicit TemporaryCopy(fs::path path) : path_(std::move(path)) {}
    // Removal errors are swallowed so the destructor cannot throw. After a successful rename
    // nothing is left at the path, so nothing is removed.
    ~TemporaryCopy() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

CurrentStateTransfer::CurrentStateTransfer(Path destinationDirectory, AfterCopy afterCopy)
    : destinationDirectory_(standardizedPath(destinationDirectory)), afterCopy_(std::move(afterCopy)) {}

std::optional<CurrentStateSourceLayout> CurrentStateTransfer::detectLayout(const Path& folder) {
    Path standard = standardizedPath(folder);
    // A real ".stagora" folder wins over any documents lying next to it. Otherwise a single
    // allowed name, even a dangling link, marks a data root.
    if (isDirectory(standard / ".stagora")) return CurrentStateSourceLayout::checkout;
    for (auto name : allowedFilenames) {
        if (entryExists(standard / name)) return CurrentStateSourceLayout::dataRoot;
    }
    return std::nullopt;
}

CurrentStateTransferReport CurrentStateTransfer::transferFolder(const Path& folder) const {
    Path standard = standardizedPath(folder);
    auto layout = detectLayout(standard);
    if (!layout) return report(standard, CurrentStateTransferState::sourceMissing());
    return transferStateDirectory(*layout == CurrentStateSourceLayout::checkout ? standard / ".stagora" : standard);
}

CurrentStateTransferReport CurrentStateTransfer::transferCheckout(const Path& checkout) const {
    // Unlike transferFolder, no layout is detected here; a missing ".stagora" becomes an
    // all-missing report.
    return transferStateDirectory(standardizedPath(checkout) / ".stagora");
}

CurrentStateTransferReport CurrentStateTransfer::report(const Path& source,
                                                       const CurrentStateTransferState& state) const {
    // Gives every document the same state, for outcomes that stop the whole transfer before any
    // item is tried.
    CurrentStateTransferReport result{source, destinationDirectory_, {}};
    for (auto name : allowedFilenames) result.items.push_back({std::string(name), state});
    return result;
}

CurrentStateTransferReport CurrentStateTransfer::transferStateDirectory(const Path& sourceDirectory) const {
    Path source = standardizedPath(sourceDirectory);
    if (!entryExists(source)) return report(source, CurrentStateTransferState::sourceMissing());

    const std::string& from = source.native();
    const std::string& to = destinationDirectory_.native();
    // Refuses equal folders and either folder nested in the other, compared on the standardized
    // strings.
    if (from == to || isWithin(to, from) || isWithin(from, to)) {
        return report(source, CurrentStateTransferState::rejected(separationText));
    }

    try {
        Validation::validateDirectory(source);
        // The destination is created with owner-only permissions before it is validated, so a
        // transfer into a missing data folder can proceed.
        createDirectories(destinationDirectory_, 0700);
        Validation::validateDirectory(destinationDirectory_);
    } catch (const CurrentStateTransferValidationError& error) {
        return report(source, CurrentStateTransferState::rejected(error.message()));
    } catch (const std::exception&) {
        return report(source, CurrentStateTransferState::failed(unavailableText));
    }

    CurrentStateTransferReport result{source, destinationDirectory_, {}};
    // Items are transferred independently, so one failing document does not stop the others.
    for (auto name : allowedFilenames) result.items.push_back({std::string(name), transferItem(source, name)});
    return result;
}

CurrentStateTransferState CurrentStateTransfer::transferItem(const Path& source, std::string_view filename) const {
    Path sourceItem = standardizedPath(source / filename);
    Path destinationItem = standardizedPath(destinationDirectory_ / filename);
    // An existing destination outranks every other check, so it is reported even when the source
    // is missing.
    if (entryExists(destinationItem)) return CurrentStateTransferState::destinationExists();
    if (!entryExists(sourceItem)) return CurrentStateTransferState::sourceMissing();
    if (sourceItem.parent_path() != source) return CurrentStateTransferState::rejected(invalidSourcePathText);

    try {
        Validation::Stamps before = Validation::validate(sourceItem, filename);
        // The temporary copy sits in the destination folder itself, so the final rename stays
        // within that folder; the random name keeps it apart from other entries there.
        TemporaryCopy copy(destinationDirectory_ / (".state-transfer-" + UUID::random().uuidString() + ".tmp"));
        const auto buffer = std::make_unique_for_overwrite<char[]>(copyChunkBytes);
        copyEntry(sourceItem, copy.path(), 0, std::span<char>(buffer.get(), copyChunkBytes));
        // The copy must pass the same rules as its source before it can be moved into place.
        Validation::validate(copy.path(), filename);
        if (afterCopy_) afterCopy_(filename, copy.path());
        // A changed inode, size or modification time of any examined entry, or an added or removed
        // entry, makes the stamp maps differ.
        if (Validation::validate(sourceItem, filename) != before) {
            return CurrentStateTransferState::rejected(sourceChangedText);
        }
        // Never replaces: a document or folder that appeared at the name meanwhile stays.
        if (::renameat2(AT_FDCWD, copy.path().c_str(), AT_FDCWD, destinationItem.c_str(), RENAME_NOREPLACE) != 0) {
            // Any rename failure, a taken name included, is reported as a failed copy, and the
            // temporary copy is removed on return.
            return CurrentStateTransferState::failed(copyFailedText);
        }
        return CurrentStateTransferState::copied();
    } catch (const CurrentStateTransferValidationError& error) {
        return CurrentStateTransferState::rejected(error.message());
    } catch (const std::exception&) {
        return CurrentStateTransferState::failed(copyFailedText);
    }
}

}  // namespace stagora
