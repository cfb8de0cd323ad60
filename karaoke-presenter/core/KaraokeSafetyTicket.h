#pragma once

#include <cstdint>
#include <string>

namespace stagora {

// A presenter's authority to show: the guard's session, the guard's process and the generation
// the guard had when the runtime asked for the ticket.
struct KaraokeSafetyTicket {
    std::string sessionID;
    std::int32_t processID = 0;
    std::int64_t generation = 0;
    bool operator==(const KaraokeSafetyTicket&) const = default;
};

}  // namespace stagora
