#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "Support/Error.h"

namespace stagora {

// What the Lyrics worker writes into its private readiness folder once it listens.
struct LyricsWorkerReadiness {
    std::int64_t version = 0;
    std::int64_t port = 0;
    std::string nonce;
    std::int32_t pid = 0;

    friend bool operator==(const LyricsWorkerReadiness&, const LyricsWorkerReadiness&) = default;
};

// Why a readiness document was refused. No text of its own: the supervisor reports its own.
class LyricsWorkerRuntimeContractError final : public Error {
public:
    enum class Case { invalidFile, invalidPayload };
    explicit LyricsWorkerRuntimeContractError(Case kind) : case_(kind) {}
    Case kind() const { return case_; }
    std::string message() const override;
    std::string typeName() const override { return "LyricsWorkerRuntimeContractError"; }

private:
    Case case_;
};

// The system's side of the worker's readiness handshake: the document must prove that it
// comes from the very process that was launched, in answer to this launch.
class LyricsWorkerRuntimeContract {
public:
    static constexpr std::int64_t maximumReadinessBytes = 16384;

    // Reads the readiness document. The folder must be a private directory of ours; the file
    // must be a private regular file of mode 0600 of at most 16384 bytes. The file is read
    // without following a link, from the very file that was checked, and never more than the
    // limit plus one byte (the folder is also the worker's temporary folder, so the worker's
    // own code could place anything there). Throws LyricsWorkerRuntimeContractError,
    // StrictJSON::ParseError for a malformed document, or std::system_error for a failed read.
    static LyricsWorkerReadiness loadReadiness(const std::filesystem::path& file, const std::string& expectedNonce,
                                               std::int32_t expectedProcessID);

    // The alignment folders as one compact JSON object, keys sorted, "/" unescaped.
    static std::string alignmentRootsJSON(const std::map<std::string, std::filesystem::path>& roots);

    enum class ExpectedType { directory, regularFile };
    // Link status of the path itself: ours (effective user), of the expected type, nothing for
    // group or others, and when given, the owner bits exactly. Throws invalidFile.
    static void validatePrivateFile(const std::filesystem::path& path, ExpectedType expectedType,
                                    std::optional<mode_t> exactOwnerPermissions = std::nullopt);
};

}  // namespace stagora
