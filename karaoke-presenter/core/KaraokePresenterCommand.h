#pragma once

#include "KaraokeEmergencyShortcut.h"
#include "KaraokeSafetyTicket.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace stagora {

struct KaraokePresentCommand {
    std::string displayID;  // canonical upper-case UUID text
    std::string url;
    std::int32_t parentProcessID = 0;
    std::optional<KaraokeSafetyTicket> safetyTicket;
    bool operator==(const KaraokePresentCommand&) const = default;
};

struct KaraokeSafetyCommand {
    std::string sessionID;  // exactly as given
    KaraokeEmergencyShortcut shortcut;
    bool operator==(const KaraokeSafetyCommand&) const = default;
};

struct KaraokeListCommand {
    bool operator==(const KaraokeListCommand&) const = default;
};

// The parsed command line of the presenter program.
struct KaraokePresenterCommand {
    std::variant<KaraokePresentCommand, KaraokeSafetyCommand, KaraokeListCommand> value;

    // arguments exclude the program path. Throws KaraokePresenterCommandError, or the shortcut
    // parser's errors for --shortcut-json. Checks run in a fixed order; the first failure is reported.
    static KaraokePresenterCommand parse(const std::vector<std::string>& arguments,
                                         std::int32_t defaultParentProcessID);
    bool operator==(const KaraokePresenterCommand&) const = default;
};

}  // namespace stagora
