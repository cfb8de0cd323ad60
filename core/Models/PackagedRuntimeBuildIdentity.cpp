/*
 * Loads and checks the small JSON document that records the hashes of the packaged runtime build
 * and bridge build, kept beside the runtime folder. load opens the file without blocking and reads
 * a bounded number of bytes. It then parses strictly and checks the exact key set, the version and
 * both hashes. Every content failure becomes one supervisor error, while I/O failures stay
 * filesystem errors.
 */
#include "Models/PackagedRuntimeBuildIdentity.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "Models/ApplicationPaths.h"
#include "Platform/BoundedFileReader.h"
#include "Platform/FileDescriptor.h"
#include "Runtime/RuntimeSupervisorError.h"
#include "Support/StrictJSON.h"

namespace stagora {

namespace fs = std::filesystem;

namespace {

// Every content rule ends here, so callers see one error case whatever detail failed.
[[noreturn]] void unavailable() {
    throw RuntimeSupervisorError(RuntimeSupervisorError::Case::activeRuntimeLeaseUnavailable);
}

}  // namespace

bool PackagedRuntimeBuildIdentity::isBuildHash(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

fs::path PackagedRuntimeBuildIdentity::documentPath(const fs::path& runtimeRoot) {
    // The document sits in the parent of the runtime folder: a root of /x/runtime gives
    // /x/runtime-build-identity.json.
    return standardizedPath(runtimeRoot).parent_path() / filename;
}

PackagedRuntimeBuildIdentity PackagedRuntimeBuildIdentity::load(const fs::path& runtimeRoot) {
    const fs::path path = documentPath(runtimeRoot);
    // Not blocking, so that a FIFO in the payload cannot stall a start; at most one byte
    // beyond the limit is read, enough to know the document is too large.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) throw fs::filesystem_error("cannot open the build identity", path, std::error_code(errno, std::generic_category()));
    std::string bytes;
    if (int error = BoundedFileReader::readAtMost(file.get(), maximumBytes, bytes)) {
        throw fs::filesystem_error("cannot read the build identity", path, std::error_code(error, std::generic_category()));
    }
    // A result longer than maximumBytes marks an oversized file, and it is treated as a content
    // failure rather than a filesystem error.
    if (bytes.size() > maximumBytes) unavailable();

    const nlohmann::json document = StrictJSON::parse(bytes, maximumBytes);
    if (!document.is_object()) unavailable();
    // An added or absent member fails here, before any value is read.
    if (!StrictJSON::hasExactKeys(document, {"version", "runtimeBuildHash", "bridgeBuildHash"})) unavailable();
    const auto version = StrictJSON::integer(document, "version");
    const std::string* runtimeHash = StrictJSON::string(document, "runtimeBuildHash");
    const std::string* bridgeHash = StrictJSON::string(document, "bridgeBuildHash");
    if (!version || !runtimeHash || !bridgeHash) unavailable();
    // Only version 1 is accepted; a missing or non-integer version has already failed the check
    // above.
    if (*version != 1) unavailable();
    if (!isBuildHash(*runtimeHash) || !isBuildHash(*bridgeHash)) unavailable();
    return PackagedRuntimeBuildIdentity{*version, *runtimeHash, *bridgeHash};
}

}  // namespace stagora
