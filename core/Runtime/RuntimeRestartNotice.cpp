/*
 * Writes and removes the restart notice file in a root folder. The payload holds a fixed version
 * and reason, the two application versions, and the issue and expiry times in milliseconds since
 * the Unix epoch. The expiry is issuedAtMs plus Contract::maximumWaitMs. The file name also comes
 * from Contract, so writing and removing always address the same file.
 */
#include "Runtime/RuntimeRestartNotice.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Generated/GeneratedRuntimeContours.h"
#include "Modules/OptionalModuleFiles.h"
#include "Support/JSONWriter.h"

namespace stagora::RuntimeRestartNotice {

namespace Contract = GeneratedRuntimeContours::RuntimeRestartNotice;

void write(const std::filesystem::path& root, const std::string& fromVersion, const std::string& toVersion,
           std::chrono::system_clock::time_point now) {
    // Whole milliseconds, any fraction dropped towards the past.
    std::int64_t issuedAtMs =
        std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
    nlohmann::json payload = {
        {"version", 1},
        {"reason", "update"},
        {"fromVersion", fromVersion},
        {"toVersion", toVersion},
        {"issuedAtMs", issuedAtMs},
        {"expiresAtMs", issuedAtMs + Contract::maximumWaitMs},
    };
    // Sorted keys, compact, "/" written as "\/" as the payloads have always read it.
    std::string text = JSONWriter::escapingSolidus(JSONWriter::sorted(payload));
    OptionalModuleFiles::writePrivate(text, root / std::string(Contract::filename));
}

// The result of unlink is discarded, which is how a missing notice or a failed removal goes
// unreported.
void remove(const std::filesystem::path& root) noexcept {
    ::unlink((root / std::string(Contract::filename)).c_str());
}

}  // namespace stagora::RuntimeRestartNotice
