/*
 * Adapts the presenter's safety guard to the coordinator's authorisation interface. The factory
 * captures the safety data and parent process ID by value, and each call builds a new guard wired
 * to the given authorised and revoked callbacks.
 */
#include "KaraokePresenterSafetyAuthorization.h"

#include "KaraokePresenterSafety.h"

#include <memory>
#include <utility>

namespace stagora {

namespace {

// The guard handshake of the presenter behind the coordinator's small authorisation view.
class KaraokeGuardAuthorization : public KaraokePresenterAuthorization {
public:
    explicit KaraokeGuardAuthorization(std::shared_ptr<KaraokePresenterSafety> safety) : safety_(std::move(safety)) {}
    void start() override { safety_->start(); }
    // All three must hold at once, so a revocation after authorisation turns this false, and so
    // does a generation that no longer matches.
    bool isGranted() const override {
        return !safety_->revoked() && safety_->authorized() && safety_->identitiesAndGenerationMatch();
    }
    void cleanup() override { safety_->cleanup(); }

private:
    std::shared_ptr<KaraokePresenterSafety> safety_;
};

}  // namespace

KaraokePresenterAuthorizationFactory presenterAuthorization(const KaraokeSafetyTicket& ticket,
                                                            std::int32_t parentProcessID) {
    return [ticket, parentProcessID](std::function<void()> onAuthorized, std::function<void()> onRevoked) {
        return std::make_unique<KaraokeGuardAuthorization>(
            KaraokePresenterSafety::make(ticket, parentProcessID, std::move(onAuthorized), std::move(onRevoked)));
    };
}

}  // namespace stagora
