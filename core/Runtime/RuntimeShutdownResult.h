#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Runtime/RuntimeProcessIdentity.h"

namespace stagora {

// The outcome of one shutdown pass. Component lists are in ascending text order.
struct RuntimeShutdownResult {
    // Components whose trees still had live processes after the graceful wait (they got SIGKILL).
    std::vector<std::string> forcedComponents;
    // Components whose stop is not confirmed; empty means the whole shutdown is confirmed.
    std::vector<std::string> survivingComponents;
    // Per component, the processes of its known trees still alive after the forced wait. Passed
    // back into the next pass so that exactly these are signalled first.
    std::map<std::string, std::set<RuntimeProcessIdentity>> confirmedTrees;
    // Components whose tree could not be captured (root gone), plus earlier unconfirmed ones that
    // were not targeted this time.
    std::vector<std::string> unconfirmedComponents;

    bool isConfirmed() const { return survivingComponents.empty(); }
    bool operator==(const RuntimeShutdownResult&) const = default;
};

}  // namespace stagora
