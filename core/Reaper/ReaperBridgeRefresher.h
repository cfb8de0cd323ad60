#pragma once

#include <string>

namespace stagora {

// What a bridge-script refresh did.
struct ReaperBridgeRefreshOutcome {
    enum class Kind { replaced, failed, notInstalled, current };
    Kind kind = Kind::current;
    std::string from;    // replaced: the installed (old) fingerprint
    std::string to;      // replaced: the bundle's (new) fingerprint
    std::string reason;  // failed: a reason code

    static ReaperBridgeRefreshOutcome replaced(std::string from, std::string to) {
        return {Kind::replaced, std::move(from), std::move(to), {}};
    }
    static ReaperBridgeRefreshOutcome failed(std::string reason) { return {Kind::failed, {}, {}, std::move(reason)}; }
    static ReaperBridgeRefreshOutcome notInstalled() { return {Kind::notInstalled, {}, {}, {}}; }
    static ReaperBridgeRefreshOutcome current() { return {Kind::current, {}, {}, {}}; }
    bool operator==(const ReaperBridgeRefreshOutcome&) const = default;
};

// Replaces an outdated bridge script installed in REAPER's resource folder with the bundle's.
// The supervisor uses it only through refreshIfStale(); synchronous file work that never throws.
class ReaperBridgeRefresher {
public:
    virtual ~ReaperBridgeRefresher() = default;
    virtual ReaperBridgeRefreshOutcome refreshIfStale() = 0;
};

}  // namespace stagora
