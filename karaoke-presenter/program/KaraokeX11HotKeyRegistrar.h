#pragma once

#include "KaraokeSafetyHotKey.h"

#include <X11/Xlib.h>
#include <glib.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace stagora {

class KaraokeX11ConnectionWatch;

// Global hot keys as passive key grabs on the root window, on a connection of our own so that
// nothing else in the process sees or disturbs its events.
class KaraokeX11HotKeyRegistrar : public KaraokeHotKeyRegistrar {
public:
    // Throws KaraokeSafetyProtocolError::unavailable. When the display goes away, displayLost is
    // called once from the main loop (never from inside Xlib) and the connection is left alone.
    explicit KaraokeX11HotKeyRegistrar(std::function<void()> displayLost = nullptr);
    ~KaraokeX11HotKeyRegistrar() override;

    void installHandler(std::function<void(std::uint32_t)> onPressed) override;
    void removeHandler() override;
    void registerShortcut(std::uint32_t registration, const KaraokeEmergencyShortcut& shortcut) override;
    void unregisterShortcut(std::uint32_t registration) override;

private:
    struct Grab {
        int keycode;
        unsigned int modifiers;
    };
    void ungrab(const Grab& grab);
    std::vector<unsigned int> lockVariants() const;
    int keycodeFor(const std::string& keyboardMapName) const;
    void drainEvents();
    bool lost() const;

    Display* display_ = nullptr;
    Window root_ = 0;
    unsigned int numLockMask_ = 0;
    std::map<std::uint32_t, Grab> grabs_;
    std::function<void(std::uint32_t)> onPressed_;
    guint watch_ = 0;
    std::function<void()> displayLost_;
    std::unique_ptr<KaraokeX11ConnectionWatch> connection_;
};

}  // namespace stagora
