/*
 * Guards the folders and files that module installation writes and reads, and proves that an
 * unpacked module tree matches its catalog entry. assertNoLinks is the shared first step of
 * prepareDirectory, writePrivate, privateData and verify. verify works in two passes over one root
 * descriptor. First walkFolder lists the tree and matches each regular file to a catalog entry by
 * relative path and size. Then verifyFile reopens each match, hashes it and sets its mode; these
 * run in parallel through runSideBySide and share one HashBuffers pool. writePrivate names its
 * temporaries with a prefix plus a UUID, which removeStaleTemporaries later recognises.
 */
#include "Modules/OptionalModuleFiles.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "Models/ApplicationPaths.h"
#include "Platform/AtomicFileWriter.h"
#include "Platform/BoundedFileReader.h"
#include "Platform/FileDescriptor.h"
#include "Platform/OpenBeneath.h"
#include "Platform/SideBySide.h"
#include "Modules/OptionalModuleError.h"
#include "Support/Error.h"
#include "Support/SHA256.h"
#include "Support/UUID.h"

namespace stagora {

namespace fs = std::filesystem;

// lstat's each prefix from the root down. It stops at the first missing piece, since nothing
// beneath it exists yet to be a link: for "/a/b/c" with /a/b missing, it returns after /a/b. Any
// other lstat error is refused.
void OptionalModuleFiles::assertNoLinks(const fs::path& path) {
    const std::string text = path.string();
    if (text.empty() || text.front() != '/') throw OptionalModuleError::unsafePath();
    for (const auto& component : path) {
        if (component == "." || component == "..") throw OptionalModuleError::unsafePath();
    }
    fs::path walked = "/";
    for (const auto& component : path.relative_path()) {
        // A trailing separator shows up as an empty component; it names nothing new.
        if (component.empty()) continue;
        walked /= component;
        struct stat status {};
        if (::lstat(walked.c_str(), &status) != 0) {
            if (errno == ENOENT) return;
            throw OptionalModuleError::unsafePath();
        }
        if (S_ISLNK(status.st_mode)) throw OptionalModuleError::unsafePath();
    }
}

// After creation it checks with lstat that the path is a real folder owned by the effective user.
// chmod then forces 0700 even on a folder that already existed with a looser mode.
void OptionalModuleFiles::prepareDirectory(const fs::path& folder) {
    assertNoLinks(folder);
    createDirectories(folder, 0700);
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        ::chmod(folder.c_str(), 0700) != 0) {
        throw OptionalModuleError::unsafePath();
    }
}

// The temporary is named temporaryPrefix plus a random UUID and gets mode 0600. Failures while
// creating it or renaming it become unsafePath; failures at any other stage remain I/O errors.
void OptionalModuleFiles::writePrivate(std::string_view bytes, const fs::path& target) {
    assertNoLinks(target);
    AtomicFileWriter::Options options;
    options.mode = 0600;
    // The target may have turned into a link while the bytes were written.
    options.beforeRename = [&target] { assertNoLinks(target); };
    try {
        AtomicFileWriter::write(bytes, target, std::string(temporaryPrefix) + UUID::random().uuidString(), options);
    } catch (const AtomicFileWriter::Failure& failure) {
        switch (failure.stage()) {
        case AtomicFileWriter::Stage::createTemporary:
        case AtomicFileWriter::Stage::rename: throw OptionalModuleError::unsafePath();
        default: throw fs::filesystem_error(failure.what(), failure.path1(), failure.code());
        }
    }
}

// The suffix must parse as a UUID and also equal uuidString() of that UUID. A spelling that parses
// but differs from that exact form does not count as a temporary.
bool OptionalModuleFiles::isTemporaryName(std::string_view name) {
    if (!name.starts_with(temporaryPrefix)) return false;
    const std::string_view suffix = name.substr(temporaryPrefix.size());
    const std::optional<UUID> uuid = UUID::parse(suffix);
    return uuid && uuid->uuidString() == suffix;
}

// noexcept: every failure, including an unsafe folder, just returns and leaves the files in place.
void OptionalModuleFiles::removeStaleTemporaries(const fs::path& folder) noexcept {
    try {
        assertNoLinks(folder);
    } catch (...) {
        return;
    }
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) return;
    // Names are collected first and removed only after the stream is closed, so the folder is
    // never changed while it is being listed.
    std::vector<std::string> stale;
    {
        FileDescriptor listing(::openat(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* stream = listing ? ::fdopendir(listing.get()) : nullptr;
        if (!stream) return;
        listing.release();
        std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
        while (const dirent* item = ::readdir(stream)) {
            if (!isTemporaryName(item->d_name)) continue;
            struct stat status {};
            // Only regular files are removed. Folders and links that happen to match the name
            // pattern stay.
            if (::fstatat(directory.get(), item->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)) {
                stale.emplace_back(item->d_name);
            }
        }
    }
    for (const auto& name : stale) ::unlinkat(directory.get(), name.c_str(), 0);
}

// syncfs flushes the whole file system that holds `path`, not just that one file.
void OptionalModuleFiles::flushFileSystem(const fs::path& path) {
    FileDescriptor handle(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!handle || ::syncfs(handle.get()) != 0) {
        throw fs::filesystem_error("cannot flush the file system", path, std::error_code(errno, std::generic_category()));
    }
}

// The file must fit the byte cap, belong to the effective user and have no group or other
// permission bits (077). Only a read error becomes an I/O error; every other refusal is
// unsafePath.
std::string OptionalModuleFiles::privateData(const fs::path& file, std::int64_t maximumBytes) {
    assertNoLinks(file);
    BoundedFileReader::Rules rules;
    rules.maximumBytes = maximumBytes;
    rules.owner = BoundedFileReader::Owner::effectiveUser;
    rules.forbiddenModeBits = 077;
    auto result = BoundedFileReader::read(file, rules);
    if (result) return std::move(result.bytes);
    if (*result.failure == BoundedFileReader::Failure::readFailed) {
        throw fs::filesystem_error("cannot read file", file, std::error_code(result.error, std::generic_category()));
    }
    throw OptionalModuleError::unsafePath();
}

std::string OptionalModuleFiles::hash(const fs::path& file, std::stop_token cancellation) {
    return SHA256::hashFile(file, cancellation);
}


namespace {

// `entry` points into the package's file list, so a TreeFile is valid only while that package
// lives.
struct TreeFile {
    std::string relative;
    const OptionalModuleFile* entry;
};

// Lists the folder open as `folder` (relative path `prefix`), checking every entry as it goes,
// and descends into sub-folders.
void walkFolder(int folder, const std::string& prefix, const std::unordered_map<std::string_view, const OptionalModuleFile*>& files,
                std::vector<TreeFile>& found, const std::stop_token& cancellation, std::size_t depth) {
    // Deeper than any safe path can reach: nothing the catalog lists lies down there.
    if (depth > 1024) throw OptionalModuleError::corruptPackage();
    FileDescriptor listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* stream = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!stream) throw OptionalModuleError::corruptPackage();
    listing.release();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(stream);
        if (!item) {
            if (errno != 0) throw OptionalModuleError::corruptPackage();
            break;
        }
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        if (cancellation.stop_requested()) throw CancellationError();
        struct stat status {};
        // Every entry, folders included, must belong to the effective user.
        if (::fstatat(folder, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || status.st_uid != ::geteuid()) {
            throw OptionalModuleError::unsafePath();
        }
        // Builds "/"-joined paths such as "python/bin/python3", the same form the catalog keys
        // use.
        const std::string relative = prefix + std::string(name);
        if (S_ISDIR(status.st_mode)) {
            FileDescriptor child(::openat(folder, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) {
                // ELOOP or ENOTDIR means the entry stopped being a folder after fstatat.
                if (errno == ELOOP || errno == ENOTDIR) throw OptionalModuleError::unsafePath();
                // A folder the checker cannot open may hide catalog files.
                throw OptionalModuleError::corruptPackage();
            }
            walkFolder(child.get(), relative + "/", files, found, cancellation, depth + 1);
            continue;
        }
        // Links, FIFOs, sockets and devices are refused.
        if (!S_ISREG(status.st_mode)) throw OptionalModuleError::unsafePath();
        // Only files are matched against the catalog. A folder that is not listed is walked but
        // never refused, so an empty extra folder passes.
        auto match = files.find(relative);
        if (match == files.end()) throw OptionalModuleError::corruptPackage();
        // Size is compared before any hashing, so a wrong file is rejected cheaply.
        if (status.st_size != match->second->byteSize) throw OptionalModuleError::corruptPackage();
        found.push_back({relative, match->second});
    }
}

// Read buffers for the threads that hash one tree: each file borrows one and hands it back, so a
// module of thousands of small files costs a few buffers in all, not a fresh megabyte per file.
class HashBuffers {
public:
    // Hands its buffer back to the pool when it is destroyed. Copies are deleted so one buffer
    // never returns twice; borrow's return relies on guaranteed copy elision.
    class Lease {
    public:
        Lease(HashBuffers& owner, std::unique_ptr<char[]> buffer) : owner_(owner), buffer_(std::move(buffer)) {}
        ~Lease() { owner_.giveBack(std::move(buffer_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        std::span<char> span() const { return {buffer_.get(), OptionalModuleFiles::hashChunkBytes}; }

    private:
        HashBuffers& owner_;
        std::unique_ptr<char[]> buffer_;
    };

    // The lock covers only the idle list; a new buffer is allocated outside it. The pool ends up
    // holding as many buffers as were ever leased at the same time.
    Lease borrow() {
        std::unique_ptr<char[]> buffer;
        {
            std::lock_guard guard(lock_);
            if (!idle_.empty()) {
                buffer = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        // Left uninitialised, because hashing overwrites the buffer before reading it.
        if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(OptionalModuleFiles::hashChunkBytes);
        return Lease(*this, std::move(buffer));
    }

private:
    void giveBack(std::unique_ptr<char[]> buffer) {
        std::lock_guard guard(lock_);
        idle_.push_back(std::move(buffer));
    }

    std::mutex lock_;
    std::vector<std::unique_ptr<char[]>> idle_;
};

// Checks, hashes and re-modes one file through a single descriptor.
void verifyFile(int root, const fs::path& rootPath, const TreeFile& file, HashBuffers& buffers,
                const std::stop_token& cancellation) {
    // The file is opened again rather than trusting the walk. ENOENT means it vanished after the
    // walk.
    FileDescriptor descriptor(openBeneath(root, file.relative, O_RDONLY));
    if (!descriptor) {
        if (errno == ELOOP || errno == EXDEV) throw OptionalModuleError::unsafePath();
        if (errno == ENOENT) throw OptionalModuleError::corruptPackage();
        throw fs::filesystem_error("cannot open module file", rootPath / file.relative, std::error_code(errno, std::generic_category()));
    }
    struct stat status {};
    // Type and owner are checked again on the open descriptor itself, which is the object that is
    // then hashed.
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        throw OptionalModuleError::unsafePath();
    }
    // The file may have changed since the walk; a wrong size is never hashed.
    if (status.st_size != file.entry->byteSize) throw OptionalModuleError::corruptPackage();
    const HashBuffers::Lease buffer = buffers.borrow();
    if (SHA256::hashDescriptor(descriptor.get(), rootPath / file.relative, buffer.span(), cancellation) != file.entry->sha256) {
        throw OptionalModuleError::corruptPackage();
    }
    // A missing `executable` flag counts as false, giving 0644.
    const mode_t mode = file.entry->executable.value_or(false) ? 0755 : 0644;
    // fchmod goes through the same descriptor, so the mode lands on exactly the bytes that were
    // hashed.
    if (::fchmod(descriptor.get(), mode) != 0) throw OptionalModuleError::unsafePath();
}

}  // namespace

void OptionalModuleFiles::verify(const fs::path& root, const OptionalModulePackage& package, std::stop_token cancellation,
                                 asio::thread_pool* pool, std::size_t width) {
    assertNoLinks(root);
    std::unordered_map<std::string_view, const OptionalModuleFile*> files;
    // Keys are views into package.files, so the package must outlive this call. With duplicate
    // catalog paths, emplace keeps the first entry, which leaves the map smaller than the list.
    for (const auto& file : package.files) files.emplace(file.path, &file);

    FileDescriptor top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) {
        if (errno == ELOOP || errno == ENOTDIR) throw OptionalModuleError::unsafePath();
        throw OptionalModuleError::corruptPackage();
    }
    std::vector<TreeFile> found;
    found.reserve(package.files.size());
    walkFolder(top.get(), "", files, found, cancellation, 0);
    // Every listed file must be there (a folder lists each name once, so none counts twice).
    if (found.size() != files.size()) throw OptionalModuleError::corruptPackage();

    // One pool serves every verifyFile task of this tree and is freed when verify returns.
    HashBuffers buffers;
    runSideBySide(
        found.size(), [&](std::size_t index) { verifyFile(top.get(), root, found[index], buffers, cancellation); },
        cancellation, pool, width);
}

}  // namespace stagora
