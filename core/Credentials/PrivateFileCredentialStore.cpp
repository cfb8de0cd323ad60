/*
 * Stores each credential as its own file in a private directory; a fixed table maps each accepted
 * account to a file name, and any other account is refused. Every operation takes the store mutex,
 * resolves the name, then reopens the directory from the root one component at a time without
 * following links, and checks that it is a directory owned by the current user with no group or
 * other bits. Reads check the file's type, owner, mode and size before reading exactly that many
 * bytes; writes go through AtomicFileWriter under a random hidden temporary name; deletes unlink.
 * Every failure surfaces as PrivateFileCredentialStoreError.
 */
#include "Credentials/PrivateFileCredentialStore.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "Credentials/PrivateFileCredentialStoreError.h"
#include "Models/ApplicationPaths.h"
#include "Platform/AtomicFileWriter.h"
#include "Support/UUID.h"

namespace stagora {

namespace {

using E = PrivateFileCredentialStoreError;

// Marked noreturn so callers can use it in branches that must not fall through.
[[noreturn]] void failSystem(int error) { throw E::system(error); }

}  // namespace

PrivateFileCredentialStore::PrivateFileCredentialStore(std::filesystem::path directory,
                                                       std::map<std::string, std::string> fileNames,
                                                       std::int64_t maximumValueBytes)
    : maximumValueBytes_(maximumValueBytes), directory_(standardizedPath(directory)), fileNames_(std::move(fileNames)) {}

std::shared_ptr<PrivateFileCredentialStore> PrivateFileCredentialStore::forApplication(const ApplicationPaths& paths) {
    // Accepts only the control-token account, stored as the file "runtime-control-token", with
    // values of at most 65536 bytes.
    return std::make_shared<PrivateFileCredentialStore>(
        paths.credentials(), std::map<std::string, std::string>{{runtimeControlTokenAccount, "runtime-control-token"}},
        defaultMaximumValueBytes);
}

const std::string& PrivateFileCredentialStore::fileName(const std::string& account) const {
    auto it = fileNames_.find(account);
    if (it == fileNames_.end()) throw E(E::Case::unsupportedAccount);
    return it->second;
}

FileDescriptor PrivateFileCredentialStore::openDirectory() const {
    const std::string text = directory_.string();
    // Only an absolute path is accepted, since the walk below starts at "/".
    if (text.empty() || text.front() != '/') throw E(E::Case::invalidDirectory);
    std::vector<std::string> parts;
    // For "/a/b/" this gives "a" and "b"; empty components are skipped, and a bare "/" leaves
    // nothing, so the root itself can never be the store.
    for (const auto& component : directory_.relative_path()) {
        if (!component.empty()) parts.push_back(component.string());
    }
    if (parts.empty()) throw E(E::Case::invalidDirectory);

    // Each step opens relative to the previous descriptor with O_NOFOLLOW, so a component replaced
    // by a symbolic link fails with ELOOP instead of being followed.
    FileDescriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) failSystem(errno);
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        FileDescriptor next(::openat(current.get(), parts[i].c_str(), flags));
        // Only the last component is created, with mode 0700; a missing parent fails with ENOENT.
        if (!next && errno == ENOENT && last) {
            // Another process creating it at the same moment is no failure.
            if (::mkdirat(current.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) failSystem(errno);
            next = FileDescriptor(::openat(current.get(), parts[i].c_str(), flags));
        }
        if (!next) {
            // ELOOP means a symbolic link and ENOTDIR a non-directory in the path; both count as a
            // bad directory rather than a system failure.
            if (errno == ELOOP || errno == ENOTDIR) throw E(E::Case::invalidDirectory);
            failSystem(errno);
        }
        current = std::move(next);
    }
    struct stat status {};
    if (::fstat(current.get(), &status) != 0) failSystem(errno);
    if (!S_ISDIR(status.st_mode)) throw E(E::Case::invalidDirectory);
    if (status.st_uid != ::getuid()) throw E(E::Case::invalidOwner);
    // Any group or other bit fails, so 0750 or 0701 is refused.
    if (status.st_mode & 077) throw E(E::Case::invalidPermissions);
    return current;
}

void PrivateFileCredentialStore::validate(const struct stat& metadata) const {
    if (!S_ISREG(metadata.st_mode)) throw E(E::Case::invalidFile);
    if (metadata.st_uid != ::getuid()) throw E(E::Case::invalidOwner);
    // The mode must be exactly 0600, so both 0400 and 0644 are refused.
    if ((metadata.st_mode & 0777) != 0600) throw E(E::Case::invalidPermissions);
    if (metadata.st_size > maximumValueBytes_) throw E(E::Case::valueTooLarge);
}

void PrivateFileCredentialStore::validateExistingEntry(int directoryFD, const std::string& name) const {
    struct stat status {};
    // AT_SYMLINK_NOFOLLOW makes a link be judged as itself and refused as not a regular file; a
    // missing entry passes.
    if (::fstatat(directoryFD, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        validate(status);
    } else if (errno != ENOENT) {
        failSystem(errno);
    }
}

std::optional<std::string> PrivateFileCredentialStore::data(const std::string& account) {
    std::lock_guard guard(lock_);
    const std::string& name = fileName(account);
    FileDescriptor directory = openDirectory();
    // Not blocking: a FIFO planted in place of the file must not stall the caller.
    FileDescriptor file(::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        if (errno == ENOENT) return std::nullopt;
        // With O_NOFOLLOW, ELOOP means the file name is a symbolic link.
        if (errno == ELOOP) throw E(E::Case::invalidFile);
        failSystem(errno);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) failSystem(errno);
    validate(status);
    // An empty file is reported as valueTooLarge, the same case set uses for an empty value.
    if (status.st_size < 1) throw E(E::Case::valueTooLarge);
    // Blocking is restored once the file is known to be a regular file.
    if (int flags = ::fcntl(file.get(), F_GETFL); flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    // One byte more than the file's size shows a file that grew meanwhile.
    std::string bytes(static_cast<std::size_t>(status.st_size) + 1, '\0');
    std::size_t total = 0;
    while (total < bytes.size()) {
        ssize_t n = ::read(file.get(), bytes.data() + total, bytes.size() - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            failSystem(errno);
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    // Example: a size of 10 gives an 11-byte buffer; reading 11 bytes means the file grew and
    // reading 9 that it shrank, and both fail with EIO.
    if (total != static_cast<std::size_t>(status.st_size)) failSystem(EIO);
    bytes.resize(total);
    return bytes;
}

void PrivateFileCredentialStore::set(std::string_view value, const std::string& account) {
    // Checked before the lock; an empty or oversized value is refused with valueTooLarge.
    if (value.empty() || static_cast<std::int64_t>(value.size()) > maximumValueBytes_) throw E(E::Case::valueTooLarge);
    std::lock_guard guard(lock_);
    const std::string& name = fileName(account);
    FileDescriptor directory = openDirectory();
    // An existing file that is a link, owned by someone else, has another mode or is oversized is
    // refused rather than replaced; a missing file is fine.
    validateExistingEntry(directory.get(), name);
    std::string temporary;
    try {
        // The temporary name is hidden and unique, in the form "." + name + "." + UUID + ".tmp"; a
        // failure to make the UUID becomes a system error with its code.
        temporary = "." + name + "." + UUID::random().uuidString() + ".tmp";
    } catch (const std::system_error& e) {
        failSystem(e.code().value());
    }
    AtomicFileWriter::Options options;
    options.mode = 0600;
    try {
        // Mode 0600 makes the written file pass validate on the next read; writer failures become
        // system errors.
        AtomicFileWriter::writeAt(directory.get(), name, value, temporary, options);
    } catch (const AtomicFileWriter::Failure& failure) {
        failSystem(failure.code().value());
    }
}

void PrivateFileCredentialStore::deleteAccount(const std::string& account) {
    std::lock_guard guard(lock_);
    const std::string& name = fileName(account);
    FileDescriptor directory = openDirectory();
    validateExistingEntry(directory.get(), name);
    // A file that vanished between the check and the unlink is not an error.
    if (::unlinkat(directory.get(), name.c_str(), 0) != 0 && errno != ENOENT) failSystem(errno);
}

}  // namespace stagora
