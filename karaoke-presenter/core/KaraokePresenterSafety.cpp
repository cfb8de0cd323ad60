/*
 * Runs the presenter's side of the guard handshake over KaraokeSafetyChannel. make checks that the
 * given parent is the real parent and that the guard is that parent's child. start registers the
 * stop and acknowledgement observers, checks the identities once, arms a periodic verification
 * timer and posts a single request carrying a fresh nonce. A guard answer that echoes the nonce
 * either authorizes, when it confirms the generation, or revokes. A stop from the guard, a failed
 * periodic check or no authorization by the deadline also revokes. Revocation is one-way: cleanup
 * stops the timer and the observers, and revoke then calls onRevoked once.
 */
#include "KaraokePresenterSafety.h"

#include "KaraokeSafetyProtocolError.h"
#include "KaraokeUUID.h"

#include <unistd.h>

namespace stagora {

namespace {

const char* unavailableText = "Native karaoke safety guard is unavailable.";

}  // namespace

std::shared_ptr<KaraokePresenterSafety> KaraokePresenterSafety::make(const KaraokeSafetyTicket& ticket,
                                                                     std::int32_t parentProcessID,
                                                                     std::function<void()> onAuthorized,
                                                                     std::function<void()> onRevoked, Timing timing) {
    // Both identities are read now so that isAlive can compare their start times later; an ID that
    // another process reuses afterwards then no longer matches.
    const auto parent = KaraokeProcessIdentity::read(parentProcessID);
    const auto guardIdentity = KaraokeProcessIdentity::read(ticket.processID);
    // The parent ID from the command line must be this process's actual parent, and the guard's
    // parent must be that same process. Otherwise make throws before any channel exists.
    if (static_cast<std::int32_t>(::getppid()) != parentProcessID || !parent || !guardIdentity ||
        guardIdentity->parentProcessID != parentProcessID) {
        throw KaraokeSafetyProtocolError::unavailable(unavailableText);
    }
    // The constructor is private, so make_shared cannot reach it. The object is created with new
    // and handed straight to a shared_ptr, which start needs for shared_from_this.
    std::shared_ptr<KaraokePresenterSafety> safety(new KaraokePresenterSafety(
        ticket, *parent, *guardIdentity, std::move(onAuthorized), std::move(onRevoked), timing));
    safety->epoch_ = std::make_unique<KaraokeSafetyEpoch>(ticket.sessionID, ticket.processID, false);
    safety->channel_ = std::make_unique<KaraokeSafetyChannel>(unavailableText);
    return safety;
}

// The acknowledgement deadline is counted from construction, not from start, so any time between
// make and start uses up part of it.
KaraokePresenterSafety::KaraokePresenterSafety(const KaraokeSafetyTicket& ticket, KaraokeProcessIdentity parent,
                                               KaraokeProcessIdentity guardIdentity,
                                               std::function<void()> onAuthorized, std::function<void()> onRevoked,
                                               Timing timing)
    : ticket_(ticket),
      parent_(parent),
      guardIdentity_(guardIdentity),
      onAuthorized_(std::move(onAuthorized)),
      onRevoked_(std::move(onRevoked)),
      nonce_(randomKaraokeUUID()),
      timing_(timing),
      acknowledgementDeadline_(std::chrono::steady_clock::now() + timing.acknowledgementDeadline) {}

KaraokePresenterSafety::~KaraokePresenterSafety() {
    // A timer that is still armed is removed so its callback cannot run after destruction;
    // removing it also deletes the weak pointer it carries.
    if (timer_) g_source_remove(timer_);
}

void KaraokePresenterSafety::start() {
    if (revoked_) return;
    // The callbacks hold only weak pointers, so one that runs after the object is gone finds
    // nothing to lock and does nothing.
    std::weak_ptr<KaraokePresenterSafety> weak = shared_from_this();
    channel_->observe(KaraokeSafetyChannel::stop(ticket_.sessionID), ticket_.sessionID, [weak](const auto& received) {
        if (auto self = weak.lock()) self->receiveStop(received);
    });
    channel_->observe(KaraokeSafetyChannel::acknowledgement(ticket_.sessionID, static_cast<std::int32_t>(::getpid())),
                      ticket_.sessionID, [weak](const auto& received) {
                          if (auto self = weak.lock()) self->receiveAcknowledgement(received);
                      });
    // The observers are in place before this first check. Revoking here removes them again through
    // cleanup, and no request is ever posted.
    if (!identitiesAndGenerationMatch()) {
        revoke();
        return;
    }
    // The period is given in milliseconds, 250 by default. The callback's data is a heap copy of
    // the weak pointer, freed by the destroy function when the source goes away.
    timer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(timing_.verificationPeriod.count()),
        [](gpointer data) -> gboolean {
            auto self = static_cast<std::weak_ptr<KaraokePresenterSafety>*>(data)->lock();
            if (!self || self->revoked_) return G_SOURCE_REMOVE;
            self->verify();
            return self->revoked_ ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        new std::weak_ptr<KaraokePresenterSafety>(weak),
        [](gpointer data) { delete static_cast<std::weak_ptr<KaraokePresenterSafety>*>(data); });
    // The request is sent only once; the acknowledgement must echo its nonce and generation.
    channel_->post(KaraokeSafetyChannel::request(ticket_.sessionID), ticket_.sessionID,
                   {{"presenterPID", static_cast<std::int32_t>(::getpid())},
                    {"parentPID", parent_.processID},
                    {"generation", ticket_.generation},
                    {"nonce", nonce_}});
}

bool KaraokePresenterSafety::identitiesAndGenerationMatch() const {
    // Checks that the parent is still the actual parent, that both saved identities still name the
    // same live processes with unchanged start times, and that the epoch's current generation
    // equals the ticket's.
    return static_cast<std::int32_t>(::getppid()) == parent_.processID && parent_.isAlive() &&
           guardIdentity_.isAlive() && epoch_ && epoch_->generation() == ticket_.generation;
}

void KaraokePresenterSafety::receiveAcknowledgement(const KaraokeSafetyChannel::Received& received) {
    if (revoked_) return;
    // Only the guard's own bus connection can speak for the guard.
    if (received.senderProcessID != ticket_.processID) return;
    const auto nonce = karaokeInfoValue<std::string>(received.info, "nonce");
    const auto guardPID = karaokeInfoValue<std::int32_t>(received.info, "guardPID");
    // A wrong nonce or guard ID is ignored rather than revoked, so a stale answer from the guard
    // does not end the presenter.
    if (!nonce || *nonce != nonce_ || !guardPID || *guardPID != ticket_.processID) return;
    const auto verdict = karaokeInfoValue<bool>(received.info, "authorized");
    const auto generation = karaokeInfoValue<std::int64_t>(received.info, "generation");
    // An answer that denies, leaves out the verdict, names another generation or arrives after an
    // identity changed revokes for good. Each accepted answer sets authorized and calls
    // onAuthorized again.
    if (verdict && *verdict && generation && *generation == ticket_.generation && identitiesAndGenerationMatch()) {
        authorized_ = true;
        if (onAuthorized_) onAuthorized_();
        return;
    }
    revoke();
}

void KaraokePresenterSafety::receiveStop(const KaraokeSafetyChannel::Received& received) {
    // A stop is honoured only when it comes from the guard's process and names the guard's ID.
    if (revoked_ || received.senderProcessID != ticket_.processID) return;
    const auto guardPID = karaokeInfoValue<std::int32_t>(received.info, "guardPID");
    if (guardPID && *guardPID == ticket_.processID) revoke();
}

void KaraokePresenterSafety::verify() {
    if (revoked_) return;
    if (!identitiesAndGenerationMatch()) {
        revoke();
    } else if (!authorized_ && std::chrono::steady_clock::now() >= acknowledgementDeadline_) {
        revoke();
    }
}

void KaraokePresenterSafety::revoke() {
    // cleanup sets revoked_, so a second revoke, or a revoke after cleanup, does not call
    // onRevoked.
    if (revoked_) return;
    cleanup();
    if (onRevoked_) onRevoked_();
}

void KaraokePresenterSafety::cleanup() {
    // The flags are set before anything is removed, so a callback that runs during the removal
    // sees the presenter as revoked.
    revoked_ = true;
    authorized_ = false;
    if (timer_) {
        g_source_remove(timer_);
        timer_ = 0;
    }
    if (channel_) channel_->removeAll();
}

}  // namespace stagora
