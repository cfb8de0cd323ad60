#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "Models/CurrentStateSourceLayout.h"
#include "Models/CurrentStateTransferReport.h"

namespace stagora {

// Imports the state documents of another data folder, or of a checkout's ".stagora"
// folder, into this system's data folder. Nothing in the destination is ever replaced:
// each document is validated, copied to a temporary sibling, validated again, the
// source is checked to be unchanged, and the copy is moved into place only if nothing
// has taken that name meanwhile. No operation throws; every outcome is in the report.
// Run it off the main thread and only while the runtime is stopped.
class CurrentStateTransfer {
public:
    using Path = std::filesystem::path;

    // The documents considered, in the order of the report.
    static constexpr std::array<std::string_view, 6> allowedFilenames{
        "setlists.json", "settings.json", "midi-config.json",
        "cues.json", "manual-lyrics-sync-drafts.json", "setlists.json.visual-shows",
    };

    // Called after a document's temporary copy passed its validation and before the
    // source is checked again; lets a test act in that window.
    using AfterCopy = std::function<void(std::string_view filename, const Path& temporaryCopy)>;

    explicit CurrentStateTransfer(Path destinationDirectory, AfterCopy afterCopy = {});

    const Path& destinationDirectory() const { return destinationDirectory_; }

    // Detects the layout of the chosen folder, then transfers.
    CurrentStateTransferReport transferFolder(const Path& folder) const;
    // Transfers from the checkout's ".stagora" folder.
    CurrentStateTransferReport transferCheckout(const Path& checkout) const;

    static std::optional<CurrentStateSourceLayout> detectLayout(const Path& folder);

private:
    CurrentStateTransferReport transferStateDirectory(const Path& source) const;
    CurrentStateTransferState transferItem(const Path& source, std::string_view filename) const;
    CurrentStateTransferReport report(const Path& source, const CurrentStateTransferState& state) const;

    Path destinationDirectory_;
    AfterCopy afterCopy_;
};

}  // namespace stagora
