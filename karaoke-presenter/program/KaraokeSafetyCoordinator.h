#pragma once

#include "KaraokeEmergencyShortcut.h"
#include "KaraokeLineWriter.h"
#include "KaraokeProcessIdentity.h"
#include "KaraokeSafetyChannel.h"
#include "KaraokeSafetyEpoch.h"
#include "KaraokeSafetyEvent.h"
#include "KaraokeSafetyHotKey.h"

#include <glib.h>

#include <chrono>
#include <memory>
#include <string>

namespace stagora {

// The safety guard of one session: owns the emergency hot key and the generation cell,
// acknowledges presenters, and stops every presentation of the session at once.
class KaraokeSafetyCoordinator {
public:
    // Throws KaraokeSafetyProtocolError: no live parent, or the cell cannot be made.
    KaraokeSafetyCoordinator(std::string sessionID, KaraokeEmergencyShortcut shortcut, GMainLoop* loop,
                             std::chrono::milliseconds parentWatchPeriod = std::chrono::milliseconds(250));
    ~KaraokeSafetyCoordinator();
    KaraokeSafetyCoordinator(const KaraokeSafetyCoordinator&) = delete;
    KaraokeSafetyCoordinator& operator=(const KaraokeSafetyCoordinator&) = delete;

    void start();     // throws; writes the "ready" line and starts reading standard input
    void cleanup();   // stops presenters one last time and lets go of everything

private:
    struct InputBridge;

    void stopPresenters();
    void authorizePresenter(const KaraokeSafetyChannel::Received& received);
    void monitorInput();
    void consume(const std::string& line);
    void watchParent();
    void writeEvent(const KaraokeSafetyEvent& event);
    void terminate();

    std::string sessionID_;
    KaraokeProcessIdentity parent_;
    std::unique_ptr<KaraokeSafetyEpoch> epoch_;
    KaraokeEmergencyShortcut initialShortcut_;
    std::unique_ptr<KaraokeSafetyHotKey> hotKey_;
    std::unique_ptr<KaraokeSafetyChannel> channel_;
    guint parentTimer_ = 0;
    bool closing_ = false;
    KaraokeLineWriter output_{1};
    GMainLoop* loop_;
    std::chrono::milliseconds parentWatchPeriod_;
    std::shared_ptr<InputBridge> input_;
};

}  // namespace stagora
