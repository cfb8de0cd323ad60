#pragma once

#include "KaraokePresenterAuthorization.h"
#include "KaraokeSafetyTicket.h"

#include <cstdint>

namespace stagora {

// The presenter's safety authorisation built from the command line's ticket.
KaraokePresenterAuthorizationFactory presenterAuthorization(const KaraokeSafetyTicket& ticket,
                                                            std::int32_t parentProcessID);

}  // namespace stagora
