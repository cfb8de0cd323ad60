#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/ApplicationBundle.h"
#include "Reaper/ReaperBridgeRefresher.h"

namespace stagora {

// The supervisor's bridge refresher: keeps the bridge script installed in REAPER's resource
// folder in step with the one in the application bundle. When the two scripts' source
// fingerprints differ it replaces the installed script in place, atomically, keeping its
// permission bits. It never installs a missing script and touches nothing else.
class ReaperBridgeScriptRefresher final : public ReaperBridgeRefresher {
public:
    using Path = std::filesystem::path;

    // Only this many leading bytes of either script are searched for the fingerprint.
    static constexpr std::size_t headerBytes = 16'384;
    // The line that carries a script's fingerprint: this marker and 64 lower-case hex digits.
    static constexpr std::string_view fingerprintMarker = "-- Source SHA-256: ";
    // A generous bound on the bundled script, which is read whole.
    static constexpr std::size_t maximumBundledBytes = 64u * 1024 * 1024;

    // The moment between examining the installed script and opening it, where another process
    // may swap it; tests act there.
    using AfterExamination = std::function<void()>;

    // `bundled`: the bundle's Installers folder + "ReaScripts/Stagora.lua"; `installed`: the
    // REAPER resource folder + "Scripts/Stagora/Stagora.lua".
    ReaperBridgeScriptRefresher(Path bundled, Path installed, AfterExamination afterExamination = {})
        : bundled_(std::move(bundled)), installed_(std::move(installed)), afterExamination_(std::move(afterExamination)) {}

    // The refresher the application hands to its supervisor: the bundle's script and the one
    // installed in `reaperResource` (the folder the user chose, else the default one).
    static std::shared_ptr<ReaperBridgeScriptRefresher> live(const ApplicationBundle& bundle, const Path& reaperResource);

    const Path& bundled() const { return bundled_; }
    const Path& installed() const { return installed_; }

    // Never throws; blocks on the file system.
    ReaperBridgeRefreshOutcome refreshIfStale() override;

    // At most the first 16,384 bytes of a regular file, opened without following a link in the
    // last component and without blocking (so a FIFO in its place cannot stall the caller);
    // nothing when it cannot be opened or read or is no regular file.
    static std::optional<std::string> readHeader(const Path& path);
    // The first fingerprint in `buffer`: an occurrence of the marker followed by no lower-case
    // hex digit is passed over; one followed by a run of other than 64 digits ends the search.
    static std::optional<std::string> fingerprint(std::string_view buffer);

private:
    // Writes `contents` into a fresh uniquely named sibling and renames it over the installed
    // script; on any failure the sibling is removed and the installed script is unchanged.
    bool replaceInstalled(std::string_view contents, mode_t permissions) const;
    // No component of the folder's path, from the folder up to "/", is a symbolic link (except
    // "/var" and "/tmp" themselves) or an existing item that is not a folder; missing
    // components are allowed.
    static bool isSafeDirectory(const Path& folder);
    static std::optional<std::string> readBundled(const Path& path);

    Path bundled_;
    Path installed_;
    AfterExamination afterExamination_;
};

}  // namespace stagora
