#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Models/ModuleInstallationStatus.h"
#include "Models/OptionalModuleID.h"

namespace stagora {

// What a module card shows: one state line, optional explanatory lines and at most one
// download action. Built afresh on every redraw from the module's status, the first required
// module that is not ready and the size of a paused download.
struct OptionalModuleOffer {
    // The download the card offers.
    class Action {
    public:
        enum class Kind { install, resume, none };

        // A download from the start of `bytes`.
        static Action install(std::int64_t bytes) { return Action(Kind::install, bytes); }
        // The rest of a paused download.
        static Action resume(std::int64_t remaining) { return Action(Kind::resume, remaining); }
        static Action none() { return Action(Kind::none, 0); }

        Kind kind() const { return kind_; }
        // The size to download for install, what is left for resume, 0 for none.
        std::int64_t bytes() const { return bytes_; }

        friend bool operator==(const Action&, const Action&) = default;

    private:
        Action(Kind kind, std::int64_t bytes) : kind_(kind), bytes_(bytes) {}
        Kind kind_;
        std::int64_t bytes_;
    };

    std::string status;
    // Lines joined by a line feed; nothing when there is nothing to explain.
    std::optional<std::string> detail;
    Action action = Action::none();

    using FormatBytes = std::function<std::string(std::int64_t)>;

    // `id` names the card's module; the offer follows from the other arguments alone. Texts are
    // in the current interface language, sizes as `formatBytes` writes them.
    static OptionalModuleOffer make(OptionalModuleID id, const std::optional<ModuleInstallationStatus>& status,
                                    std::optional<OptionalModuleID> missingDependency, std::int64_t partialBytes,
                                    const FormatBytes& formatBytes);

    friend bool operator==(const OptionalModuleOffer&, const OptionalModuleOffer&) = default;

private:
    static OptionalModuleOffer updateOffer(const ModuleUpdateOffer& update, const std::optional<std::string>& installed,
                                           std::optional<OptionalModuleID> missingDependency, std::int64_t partialBytes,
                                           const FormatBytes& formatBytes);
};

}  // namespace stagora
