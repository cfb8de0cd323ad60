#include "SecureFiles/SecureLocalFileReader.h"

#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "Models/ApplicationPaths.h"
#include "Platform/BoundedFileReader.h"
#include "Platform/FileDescriptor.h"

namespace stagora::SecureLocalFileReader {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Nothing when the time lies outside what the clock's time points can hold (about
// 1678-2262): a file dated so is refused rather than given a wrapped date.
std::optional<std::chrono::system_clock::time_point> modificationTime(const struct stat& status) {
    using namespace std::chrono;
    constexpr auto limit = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
    if (status.st_mtim.tv_sec < -limit || status.st_mtim.tv_sec > limit) return std::nullopt;
    return system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(status.st_mtim.tv_sec) + nanoseconds(status.st_mtim.tv_nsec)));
}

std::optional<SecureLocalFileSnapshot> readChecked(const std::filesystem::path& file, std::int64_t maximumBytes,
                                                   std::uint16_t exactPermissions, const Interleave& interleave) {
    std::filesystem::path path = standardizedPath(file);
    if (!path.is_absolute() || !path.has_filename() || maximumBytes < 1) return std::nullopt;

    // Only the folder that holds the file is examined; folders above it are not.
    struct stat folder {};
    if (::lstat(path.parent_path().c_str(), &folder) != 0 || folder.st_uid != ::geteuid() ||
        !S_ISDIR(folder.st_mode) || (folder.st_mode & 077) != 0) {
        return std::nullopt;
    }

    BoundedFileReader::Rules rules;
    rules.maximumBytes = maximumBytes;
    rules.minimumBytes = 1;
    rules.owner = BoundedFileReader::Owner::effectiveUser;
    rules.forbiddenModeBits = 0;
    rules.exactMode = exactPermissions;

    struct stat examined {};
    if (::lstat(path.c_str(), &examined) != 0 || BoundedFileReader::check(examined, rules)) return std::nullopt;
    if (interleave) interleave(Moment::afterExamination);

    // Non-blocking, so that a FIFO put in the file's place cannot stall the caller.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || BoundedFileReader::check(opened, rules) || !sameFile(opened, examined)) {
        return std::nullopt;
    }
    if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    const auto modified = modificationTime(opened);
    if (!modified) return std::nullopt;

    auto data = BoundedFileReader::readUpTo(fd.get(), static_cast<std::size_t>(maximumBytes));
    if (!data || data->empty() || data->size() != static_cast<std::size_t>(opened.st_size)) return std::nullopt;
    if (interleave) interleave(Moment::afterRead);

    // The name must still lead to the opened file, and the file must still be what was read.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !sameFile(named, opened)) return std::nullopt;
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0 || !sameFile(after, opened) || BoundedFileReader::check(after, rules) ||
        after.st_size != static_cast<off_t>(data->size())) {
        return std::nullopt;
    }
    return SecureLocalFileSnapshot{std::move(*data), *modified};
}

}  // namespace

std::optional<SecureLocalFileSnapshot> read(const std::filesystem::path& file, std::int64_t maximumBytes,
                                            std::uint16_t exactPermissions, const Interleave& interleave) {
    // Every failure gives nothing, running out of memory included.
    try {
        return readChecked(file, maximumBytes, exactPermissions, interleave);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

}  // namespace stagora::SecureLocalFileReader
