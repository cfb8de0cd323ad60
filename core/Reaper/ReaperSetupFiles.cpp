#include "Reaper/ReaperSetupFiles.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "Models/ApplicationPaths.h"
#include "Platform/AtomicFileWriter.h"
#include "Platform/BoundedFileReader.h"
#include "Support/UTF8.h"
#include "Support/UUID.h"

namespace stagora {

namespace fs = std::filesystem;

void ReaperSetupFiles::validateDirectory(const fs::path& url) {
    if (!url.is_absolute()) throw ReaperSetupFileError::unsafePath();
    fs::path path = standardizedPath(url);
    while (path != path.root_path() && !path.empty()) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            if (errno != ENOENT) throw ReaperSetupFileError::unsafePath();
        } else if (S_ISLNK(status.st_mode)) {
            // Kept from the platform the folder layout was first made for, where both are
            // links to private folders; harmless here.
            if (path != "/var" && path != "/tmp") throw ReaperSetupFileError::unsafePath();
        } else if (!S_ISDIR(status.st_mode)) {
            throw ReaperSetupFileError::unsafePath();
        }
        path = path.parent_path();
    }
}

ReaperConfigSnapshot ReaperSetupFiles::read(const fs::path& url, std::int64_t maximumBytes) {
    return read(url, maximumBytes, {});
}

ReaperConfigSnapshot ReaperSetupFiles::read(const fs::path& url, std::int64_t maximumBytes,
                                            const std::function<void()>& afterExamination) {
    validateDirectory(url.parent_path());
    ReaperConfigSnapshot snapshot;
    snapshot.url = url;

    struct stat examined {};
    if (::lstat(url.c_str(), &examined) != 0) {
        if (errno == ENOENT) return snapshot;
        throw ReaperSetupFileError::unsafePath();
    }
    if (!S_ISREG(examined.st_mode) || examined.st_uid != ::geteuid() || examined.st_nlink != 1 ||
        examined.st_size < 0 || examined.st_size > maximumBytes) {
        throw ReaperSetupFileError::unsafePath();
    }
    if (afterExamination) afterExamination();

    // The reader examines the name again, opens it without following a link and without
    // blocking (a FIFO swapped in cannot stall the set-up) and reads at most the limit
    // + 1 bytes. Anything it refuses about a file that was fine a moment ago means the
    // file was swapped or changed.
    BoundedFileReader::Rules rules;
    rules.maximumBytes = maximumBytes;
    rules.owner = BoundedFileReader::Owner::effectiveUser;
    rules.forbiddenModeBits = 0;
    BoundedFileReader::Result result = BoundedFileReader::read(url, rules);
    if (result.failure) {
        switch (*result.failure) {
            case BoundedFileReader::Failure::link:
            case BoundedFileReader::Failure::systemError:
            case BoundedFileReader::Failure::readFailed:
                throw ReaperSetupFileError::unsafePath();
            default:
                throw ReaperSetupFileError::changed();
        }
    }
    if (!ReaperConfigSnapshot::sameStatus(examined, result.status) ||
        result.bytes.size() != static_cast<std::size_t>(examined.st_size)) {
        throw ReaperSetupFileError::changed();
    }
    struct stat after {};
    if (::lstat(url.c_str(), &after) != 0 || !ReaperConfigSnapshot::sameStatus(examined, after)) {
        throw ReaperSetupFileError::changed();
    }
    if (!UTF8::isValid(result.bytes)) throw ReaperSetupFileError::unsafePath();

    snapshot.data = std::move(result.bytes);
    snapshot.metadata = examined;
    return snapshot;
}

void ReaperSetupFiles::assertUnchanged(const ReaperConfigSnapshot& snapshot) {
    ReaperConfigSnapshot now = read(snapshot.url, configurationLimit);
    if (now.data != snapshot.data) throw ReaperSetupFileError::changed();
    if (now.metadata.has_value() != snapshot.metadata.has_value()) throw ReaperSetupFileError::changed();
    if (now.metadata && !ReaperConfigSnapshot::sameStatus(*now.metadata, *snapshot.metadata)) {
        throw ReaperSetupFileError::changed();
    }
}

void ReaperSetupFiles::write(std::string_view text, const ReaperConfigSnapshot& replacing,
                             const std::function<bool()>& reaperRunning) {
    AtomicFileWriter::Options options;
    options.mode = replacing.metadata ? (replacing.metadata->st_mode & 0777) : 0600;
    options.beforeRename = [&replacing, &reaperRunning] {
        assertUnchanged(replacing);
        if (reaperRunning && reaperRunning()) throw ReaperSetupFileError::reaperRunning();
    };
    const std::string temporaryName = ".stagora-" + UUID::random().uuidString() + ".tmp";
    try {
        AtomicFileWriter::write(text, replacing.url, temporaryName, options);
    } catch (const AtomicFileWriter::Failure& failure) {
        // Writing, flushing and closing keep the platform's own description; not being
        // able to create the temporary file or to rename it means the folder is not ours
        // to change.
        switch (failure.stage()) {
            case AtomicFileWriter::Stage::createTemporary:
            case AtomicFileWriter::Stage::rename:
                throw ReaperSetupFileError::unsafePath();
            default:
                throw;
        }
    }
}

}  // namespace stagora
