#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace stagora {

// How ranged downloads talk to their servers. Peer verification is always on; the
// authorities come from `caFile` (the system's store when unset).
struct DownloadConfiguration {
    std::optional<std::filesystem::path> caFile;
    // No connection within this time, or no byte for this long once connected, ends a try.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
    // The longest a single transfer may take.
    std::chrono::milliseconds resourceTimeout{std::chrono::hours(6)};
    // Progress is reported at most this often (the last byte always).
    std::chrono::milliseconds progressInterval{50};
    // Redirects followed within one try (https on the link's own host only).
    int maximumRedirects = 10;
    // Header text accepted per answer before the try is given up.
    std::size_t maximumHeaderBytes = 262'144;
};

// One ranged request into the partial file, on libcurl. Blocking: run it on the thread
// pool. The answer's status and Content-Range are judged before any body byte is written.
class RangeTransfer {
public:
    enum class Outcome { finished, linkRejected, restart, retry };

    using Progress = std::function<void(std::int64_t)>;

    // Requests `url` from `offset` (a "Range: bytes=<offset>-" header when above 0) and writes
    // what is accepted into `partial`. Throws OptionalModuleError::corruptPackage when a full
    // answer announces another length or more than `totalBytes` would arrive,
    // OptionalModuleError::unsafePath when the partial file is not the user's regular file,
    // std::filesystem::filesystem_error on write errors, CancellationError once `stop` is set.
    static Outcome run(const std::string& url, std::int64_t offset, std::int64_t totalBytes,
                       const std::filesystem::path& partial, const DownloadConfiguration& configuration,
                       const Progress& progress, const std::atomic<bool>& stop);

    // "bytes <first>-<last>/<complete>" with complete = last + 1 and last >= first, as
    // (first, complete); nothing otherwise.
    static std::optional<std::pair<std::int64_t, std::int64_t>> contentRange(std::string_view header);
};

}  // namespace stagora
