#pragma once

#include "KaraokeProcessIdentity.h"
#include "KaraokeSafetyChannel.h"
#include "KaraokeSafetyEpoch.h"
#include "KaraokeSafetyTicket.h"

#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace stagora {

// The presenter's half of the safety handshake: it asks its guard once, keeps the answer only
// while the runtime, the guard and the generation stay the same, and revokes for good otherwise.
class KaraokePresenterSafety : public std::enable_shared_from_this<KaraokePresenterSafety> {
public:
    struct Timing {
        std::chrono::milliseconds verificationPeriod{250};
        std::chrono::milliseconds acknowledgementDeadline{2000};
    };

    // Throws KaraokeSafetyProtocolError: the guard is not the presenter's live sibling, or its
    // generation cell is missing or invalid.
    static std::shared_ptr<KaraokePresenterSafety> make(const KaraokeSafetyTicket& ticket, std::int32_t parentProcessID,
                                                        std::function<void()> onAuthorized,
                                                        std::function<void()> onRevoked, Timing timing);
    static std::shared_ptr<KaraokePresenterSafety> make(const KaraokeSafetyTicket& ticket, std::int32_t parentProcessID,
                                                        std::function<void()> onAuthorized,
                                                        std::function<void()> onRevoked) {
        return make(ticket, parentProcessID, std::move(onAuthorized), std::move(onRevoked), Timing{});
    }
    ~KaraokePresenterSafety();

    void start();
    bool identitiesAndGenerationMatch() const;
    bool authorized() const { return authorized_; }
    bool revoked() const { return revoked_; }
    // Ends all activity without calling onRevoked.
    void cleanup();

private:
    KaraokePresenterSafety(const KaraokeSafetyTicket& ticket, KaraokeProcessIdentity parent,
                           KaraokeProcessIdentity guardIdentity, std::function<void()> onAuthorized,
                           std::function<void()> onRevoked, Timing timing);
    void receiveAcknowledgement(const KaraokeSafetyChannel::Received& received);
    void receiveStop(const KaraokeSafetyChannel::Received& received);
    void verify();
    void revoke();

    KaraokeSafetyTicket ticket_;
    KaraokeProcessIdentity parent_;
    KaraokeProcessIdentity guardIdentity_;
    std::unique_ptr<KaraokeSafetyEpoch> epoch_;
    std::unique_ptr<KaraokeSafetyChannel> channel_;
    std::function<void()> onAuthorized_;
    std::function<void()> onRevoked_;
    std::string nonce_;
    guint timer_ = 0;
    bool authorized_ = false;
    bool revoked_ = false;
    Timing timing_;
    std::chrono::steady_clock::time_point acknowledgementDeadline_;
};

}  // namespace stagora
