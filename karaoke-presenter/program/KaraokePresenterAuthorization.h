#pragma once

#include <functional>
#include <memory>

namespace stagora {

// The presenter's view of its safety authorisation: whether it may show right now, started once,
// cleaned up once. The entry builds it from the command line's safety ticket.
class KaraokePresenterAuthorization {
public:
    virtual ~KaraokePresenterAuthorization() = default;
    virtual void start() = 0;
    // Granted, not revoked, and the runtime, the guard and the generation are still the ones of
    // the ticket at this moment.
    virtual bool isGranted() const = 0;
    // Ends all activity without reporting a revocation.
    virtual void cleanup() = 0;
};

// Builds the authorisation with the two callbacks the presenter gives it; throws when it cannot
// be set up.
using KaraokePresenterAuthorizationFactory = std::function<std::unique_ptr<KaraokePresenterAuthorization>(
    std::function<void()> onAuthorized, std::function<void()> onRevoked)>;

}  // namespace stagora
