/*
 * Validates the Lyrics worker's readiness file and serializes alignment roots. loadReadiness first
 * checks that the file and its folder belong to the effective user and are closed to group and
 * others. It then reads at most maximumReadinessBytes under the same rules, parses strict JSON,
 * and compares the members with the expected pid and nonce. Filesystem and type problems throw
 * invalidFile, wrong values throw invalidPayload, a wrong document shape throws a StrictJSON parse
 * error, and read failures throw std::system_error.
 */
#include "Runtime/LyricsWorkerRuntimeContract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Models/ApplicationPaths.h"
#include "Platform/BoundedFileReader.h"
#include "Support/ConstantTime.h"
#include "Support/JSONWriter.h"
#include "Support/StrictJSON.h"

namespace stagora {

namespace {

using ContractError = LyricsWorkerRuntimeContractError;

[[noreturn]] void invalidFile() { throw ContractError(ContractError::Case::invalidFile); }
[[noreturn]] void invalidPayload() { throw ContractError(ContractError::Case::invalidPayload); }

[[noreturn]] void malformed(const std::string& detail) {
    throw StrictJSON::ParseError(StrictJSON::ParseError::Kind::syntax, detail);
}

}  // namespace

std::string LyricsWorkerRuntimeContractError::message() const {
    return case_ == Case::invalidFile ? "invalidFile" : "invalidPayload";
}

void LyricsWorkerRuntimeContract::validatePrivateFile(const std::filesystem::path& path, ExpectedType expectedType,
                                                      std::optional<mode_t> exactOwnerPermissions) {
    struct stat status {};
    // lstat does not follow links, so a symlink fails the type check below as neither a directory
    // nor a regular file.
    if (::lstat(path.c_str(), &status) != 0) invalidFile();
    if (status.st_uid != ::geteuid()) invalidFile();
    const bool rightType = expectedType == ExpectedType::directory ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
    if (!rightType) invalidFile();
    if ((status.st_mode & 077) != 0) invalidFile();
    // Compares only the owner bits: with 0600, a file that is owner-executable (0700) or read-only
    // (0400) is refused.
    if (exactOwnerPermissions && (status.st_mode & 0700) != *exactOwnerPermissions) invalidFile();
}

LyricsWorkerReadiness LyricsWorkerRuntimeContract::loadReadiness(const std::filesystem::path& file,
                                                                 const std::string& expectedNonce,
                                                                 std::int32_t expectedProcessID) {
    validatePrivateFile(file.parent_path(), ExpectedType::directory);
    validatePrivateFile(file, ExpectedType::regularFile, 0600);

    BoundedFileReader::Rules rules;
    rules.maximumBytes = maximumReadinessBytes;
    rules.owner = BoundedFileReader::Owner::effectiveUser;
    rules.forbiddenModeBits = 077;
    rules.exactMode = 0600;
    auto read = BoundedFileReader::read(file, rules);
    if (!read) {
        using Failure = BoundedFileReader::Failure;
        // System and read failures keep their error code as std::system_error naming the file;
        // every other reader failure becomes invalidFile.
        switch (*read.failure) {
            case Failure::systemError:
            case Failure::readFailed: throw std::system_error(read.error, std::generic_category(), file.string());
            default: invalidFile();
        }
    }

    auto document = StrictJSON::parse(read.bytes, static_cast<std::size_t>(maximumReadinessBytes));
    if (!document.is_object()) malformed("the readiness document is not an object");
    auto version = StrictJSON::integer(document, "version");
    auto port = StrictJSON::integer(document, "port");
    auto pid = StrictJSON::integer(document, "pid");
    const std::string* nonce = StrictJSON::string(document, "nonce");
    if (!version || !port || !pid || !nonce) malformed("a member of the readiness document is missing or of the wrong type");
    // Checked before the narrowing cast, so a value such as 4294967296 is rejected rather than
    // wrapped to another pid.
    if (*pid < INT32_MIN || *pid > INT32_MAX) malformed("pid is outside the 32-bit range");

    LyricsWorkerReadiness readiness{*version, *port, *nonce, static_cast<std::int32_t>(*pid)};
    if (readiness.version != 1) invalidPayload();
    if (readiness.port < 1 || readiness.port > 65535) invalidPayload();
    if (readiness.pid != expectedProcessID) invalidPayload();
    // Value checks run only after the structural ones have passed; the nonce is compared last,
    // with ConstantTime::equal.
    if (!ConstantTime::equal(readiness.nonce, expectedNonce)) invalidPayload();
    return readiness;
}

std::string LyricsWorkerRuntimeContract::alignmentRootsJSON(const std::map<std::string, std::filesystem::path>& roots) {
    nlohmann::json object = nlohmann::json::object();
    // Each folder is written through standardizedPath under its map key.
    for (const auto& [key, folder] : roots) object[key] = standardizedPath(folder).string();
    return JSONWriter::sorted(object);
}

}  // namespace stagora
