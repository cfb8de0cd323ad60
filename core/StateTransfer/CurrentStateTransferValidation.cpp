/*
 * Checks that a transferred item and the data folders around it keep the transfer's rules, and
 * records what was examined. validate walks an item through Visit. Visit stats each entry without
 * following links and refuses links, foreign owners, and group or world write bits. It also
 * enforces depth, count and size bounds, and reads each document it must check under the size it
 * just saw. validateDocument then applies each document's exact-key and version rules. Rule breaks
 * are thrown as validation errors, and failures of stat, realpath, listing or reading as
 * filesystem errors.
 */
#include "StateTransfer/CurrentStateTransferValidation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Models/ApplicationPaths.h"
#include "Platform/BoundedFileReader.h"
#include "Support/StrictJSON.h"

namespace stagora::CurrentStateTransferValidation {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void reject(std::string text) { throw CurrentStateTransferValidationError::rejected(std::move(text)); }

[[noreturn]] void fileLayerFailure(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Uses lstat, so the status is that of a link itself, never of its target.
struct stat statusOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) fileLayerFailure("cannot examine", path, errno);
    return status;
}

// The path with every link resolved; a failure is the file layer's.
fs::path resolved(const fs::path& path) {
    // realpath returns a heap string that must be freed; a null result fails with its errno.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) fileLayerFailure("cannot resolve", path, errno);
    return fs::path(real.get());
}

// The real user, not the effective one: a transfer imports the data of the person
// who runs the program.
void requireOwned(const struct stat& status) {
    // 022 is the group and other write bits; either of them, or an owner other than the real user,
    // refuses the entry.
    if (status.st_uid != ::getuid() || (status.st_mode & 022) != 0) {
        reject("Transferred data must belong to the current user and reject external writes.");
    }
}

// The stamp is the inode, the size and the modification time at system_clock precision. Comparing
// two stamps detects a file that was replaced, resized or rewritten.
CurrentStateTransferFileStamp stampOf(const struct stat& status) {
    using namespace std::chrono;
    auto modified = system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(status.st_mtim.tv_sec) + nanoseconds(status.st_mtim.tv_nsec)));
    return {static_cast<std::uint64_t>(status.st_ino), static_cast<std::uint64_t>(status.st_size), modified};
}

std::vector<std::string> entriesOfFolder(const fs::path& folder) {
    // O_NOFOLLOW and O_DIRECTORY make the open fail for a link or a non-folder; entriesOf then
    // owns the descriptor, including a failed -1.
    return entriesOf(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), folder);
}

// Reads a document whose size the caller has just checked; a file that grows meanwhile
// fails the read instead of being loaded beyond that size.
std::string readDocument(const fs::path& path, std::uint64_t size) {
    BoundedFileReader::Rules rules;
    rules.maximumBytes = static_cast<std::int64_t>(size);
    rules.owner = BoundedFileReader::Owner::realUser;
    rules.forbiddenModeBits = 022;
    auto result = BoundedFileReader::read(path, rules);
    // A reader failure without an error code is reported as EIO, so the thrown error always
    // carries a nonzero code.
    if (!result) fileLayerFailure("cannot read", path, result.error != 0 ? result.error : EIO);
    return std::move(result.bytes);
}

// The state of one validation walk: which rules apply, the stamps collected so far, the running
// byte total of regular files, and whether the item is a folder holding shows.json.
struct Visit {
    bool visual = false;
    std::string filename;
    Stamps stamps;
    std::uint64_t totalBytes = 0;
    bool showsFound = false;
    bool itemIsDirectory = false;

    void entry(const fs::path& path, const std::string& relative, int depth) {
        // Checked before the entry is examined: entries reach depth 16, and the map holds at most
        // 16,384 stamps, so the 16,385th entry is refused.
        if (depth > maximumDepth || stamps.size() >= maximumEntries) {
            reject("Visual data directory exceeds transfer bounds.");
        }
        struct stat status = statusOf(path);
        // Entries below the item were listed from a folder that was itself checked, and
        // lstat shows they are no link; only the item's own path can hold a link above it.
        if (S_ISLNK(status.st_mode) || (depth == 0 && resolved(path) != standardizedPath(path))) {
            reject("Symbolic links are not accepted in transferred data.");
        }
        requireOwned(status);
        // Folders are stamped too, so adding or removing an entry, which changes a folder's
        // modification time, also shows up.
        stamps[relative] = stampOf(status);
        if (depth == 0) itemIsDirectory = S_ISDIR(status.st_mode);

        if (S_ISDIR(status.st_mode)) {
            // Only the visual item may be a folder; any other document that is a folder is refused
            // before it is listed.
            if (!visual) reject("Source must be a regular JSON file.");
            for (const std::string& name : entriesOfFolder(path)) {
                entry(path / name, relative.empty() ? name : relative + "/" + name, depth + 1);
            }
        } else if (S_ISREG(status.st_mode)) {
            auto size = static_cast<std::uint64_t>(status.st_size);
            // The per-file limits are 64 MiB for a document and 100 MiB for a file in the visual
            // folder.
            if (size > (visual ? maximumVisualFileBytes : maximumDocumentBytes)) reject("Source file is too large.");
            // Written as a subtraction so the sum cannot overflow. With 2 GiB minus 100 bytes
            // already counted, a 200-byte file is refused because 200 > 100.
            if (size > maximumTotalBytes - totalBytes) reject("Visual data exceeds the 2 GiB transfer limit.");
            totalBytes += size;
            if (!visual) {
                validateDocument(readDocument(path, size), filename);
            } else if (relative == "shows.json") {
                validateDocument(readDocument(path, size), "shows.json");
                showsFound = true;
            }
        } else {
            reject("Source must contain only regular files and directories.");
        }
    }
};

bool hasVersion(const json& object, double version) {
    const json* member = StrictJSON::member(object, "version");
    // A missing version fails, and so does one that StrictJSON::number does not accept.
    if (!member) return false;
    auto number = StrictJSON::number(*member);
    return number && *number == version;
}

bool membersAreObjects(const json& object, std::initializer_list<std::string_view> names) {
    for (auto name : names) {
        const json* member = StrictJSON::member(object, name);
        if (!member || !member->is_object()) return false;
    }
    return true;
}

// For example, a failed settings.json check reads "Unsupported settings.json format: requires
// current version 6.".
void requireFormat(bool ok, std::string_view filename, int version) {
    if (!ok) {
        reject("Unsupported " + std::string(filename) + " format: requires current version " + std::to_string(version) +
               ".");
    }
}

void validateDrafts(const json& document) {
    const json* drafts = StrictJSON::member(document, "drafts");
    // At most 64 drafts are allowed, and an empty array passes.
    bool ok = drafts && drafts->is_array() && drafts->size() <= maximumDrafts;
    if (ok) {
        for (const json& element : *drafts) {
            // Each element needs exactly these two keys, and a single bad element fails the whole
            // document.
            if (!StrictJSON::hasExactKeys(element, {"draft", "updatedAtMs"})) {
                ok = false;
                break;
            }
            const json& draft = element.at("draft");
            // A time stamp is a number; a boolean is refused here as everywhere else.
            if (!draft.is_object() || !hasVersion(draft, 2) || !StrictJSON::number(element.at("updatedAtMs"))) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) reject("Drafts require the current container v1 and drafts v2.");
}

}  // namespace

void validateDocument(std::string_view bytes, std::string_view filename) {
    // The parse limit is the document's own size, so this call never refuses for size; the bound
    // was applied when the file was read.
    auto parsed = StrictJSON::tryParse(bytes, bytes.size());
    if (!parsed || !parsed->is_object()) reject("Invalid JSON document: " + std::string(filename) + ".");
    const json& document = *parsed;

    if (filename == "settings.json") {
        requireFormat(StrictJSON::hasExactKeys(document, {"version", "settings", "connectionAccess", "karaokeAccess"}) &&
                          hasVersion(document, 6) &&
                          membersAreObjects(document, {"settings", "connectionAccess", "karaokeAccess"}),
                      filename, 6);
    } else if (filename == "setlists.json") {
        requireFormat(StrictJSON::hasExactKeys(document, {"version", "projects"}) && hasVersion(document, 3) &&
                          membersAreObjects(document, {"projects"}),
                      filename, 3);
    } else if (filename == "midi-config.json") {
        requireFormat(StrictJSON::hasExactKeys(document, {"version", "config"}) && hasVersion(document, 2) &&
                          membersAreObjects(document, {"config"}),
                      filename, 2);
    } else if (filename == "shows.json") {
        requireFormat(StrictJSON::hasExactKeys(document, {"version", "projects", "songs"}) && hasVersion(document, 4) &&
                          membersAreObjects(document, {"projects", "songs"}),
                      filename, 4);
    } else if (filename == "manual-lyrics-sync-drafts.json") {
        // The drafts are checked before the container, so a document that breaks both reports the
        // drafts message.
        validateDrafts(document);
        requireFormat(StrictJSON::hasExactKeys(document, {"version", "drafts"}) && hasVersion(document, 1), filename, 1);
    } else if (filename == "cues.json") {
        const json* folder = StrictJSON::member(document, "cueFolder");
        // hasExactKeys is checked first, so `folder` exists when it is dereferenced. This document
        // carries no version.
        if (!StrictJSON::hasExactKeys(document, {"cueFolder"}) || !(folder->is_string() || folder->is_null())) {
            reject("Unsupported current Cues configuration.");
        }
    } else {
        // Any other name, the visual folder's included, has no document rules.
        reject("Unsupported transferred document.");
    }
}

void validateDirectory(const fs::path& directory) {
    struct stat status = statusOf(directory);
    // lstat refuses a link at the path itself, and comparing the realpath with the standardized
    // path refuses a link anywhere above it.
    if (!S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode) || resolved(directory) != standardizedPath(directory)) {
        reject("Data directory must be a canonical real directory.");
    }
    requireOwned(status);
}

Stamps validate(const fs::path& item, std::string_view filename) {
    Visit visit;
    // The visual folder's name selects the folder rules; every other name is a single JSON
    // document.
    visit.visual = filename == visualFolderName;
    visit.filename = std::string(filename);
    visit.entry(item, "", 0);
    if (visit.visual) {
        // Both checks run after the walk, so the bounds and link rules of a visual item fail
        // first.
        if (!visit.itemIsDirectory) reject("Visual data must be a directory.");
        if (!visit.showsFound) reject("Visual data requires a current shows.json document.");
    }
    return std::move(visit.stamps);
}

std::vector<std::string> entriesOf(int folderFD, const fs::path& folder) {
    // A negative descriptor skips fdopendir and reports the errno left by the failed open or dup.
    DIR* dir = folderFD < 0 ? nullptr : ::fdopendir(folderFD);
    if (!dir) {
        int error = errno;
        // fdopendir takes over the descriptor only on success, so after a failure it is closed
        // here; otherwise closedir closes it.
        if (folderFD >= 0) ::close(folderFD);
        fileLayerFailure("cannot list", folder, error);
    }
    std::vector<std::string> names;
    // errno is cleared before each readdir because a null result means either the end or an error,
    // and only errno tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0) fileLayerFailure("cannot list", folder, error);
    // Names come back in readdir order, which is not sorted.
    return names;
}

}  // namespace stagora::CurrentStateTransferValidation
