#include "Modules/OptionalModuleFiles.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "Models/ApplicationPaths.h"
#include "Platform/AtomicFileWriter.h"
#include "Platform/BoundedFileReader.h"
#include "Modules/OptionalModuleError.h"
#include "Support/SHA256.h"
#include "Support/UUID.h"

namespace stagora {

namespace fs = std::filesystem;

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

void OptionalModuleFiles::prepareDirectory(const fs::path& folder) {
    assertNoLinks(folder);
    createDirectories(folder, 0700);
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        ::chmod(folder.c_str(), 0700) != 0) {
        throw OptionalModuleError::unsafePath();
    }
}

void OptionalModuleFiles::writePrivate(std::string_view bytes, const fs::path& target) {
    assertNoLinks(target);
    AtomicFileWriter::Options options;
    options.mode = 0600;
    // The target may have turned into a link while the bytes were written.
    options.beforeRename = [&target] { assertNoLinks(target); };
    try {
        AtomicFileWriter::write(bytes, target, ".receipt-" + UUID::random().uuidString(), options);
    } catch (const AtomicFileWriter::Failure& failure) {
        switch (failure.stage()) {
        case AtomicFileWriter::Stage::createTemporary:
        case AtomicFileWriter::Stage::rename: throw OptionalModuleError::unsafePath();
        default: throw fs::filesystem_error(failure.what(), failure.path1(), failure.code());
        }
    }
}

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

}  // namespace stagora
