#pragma once

#include "KaraokeEmergencyShortcut.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace stagora {

// Puts shortcuts into force system-wide. The X11 one grabs keys on the root window; tests use
// a recording one.
class KaraokeHotKeyRegistrar {
public:
    virtual ~KaraokeHotKeyRegistrar() = default;
    // Called once before any registration: every press of a registered shortcut calls it.
    virtual void installHandler(std::function<void(std::uint32_t registration)> onPressed) = 0;
    virtual void removeHandler() = 0;
    // Throws KaraokeSafetyProtocolError::unavailable with the registration failure text.
    virtual void registerShortcut(std::uint32_t registration, const KaraokeEmergencyShortcut& shortcut) = 0;
    virtual void unregisterShortcut(std::uint32_t registration) = 0;
};

// The emergency shortcut of a guard. A change is made without a gap: the new shortcut is
// registered beside the active one (prepare) and then takes over (commit) or is dropped (rollback).
class KaraokeSafetyHotKey {
public:
    KaraokeSafetyHotKey(std::shared_ptr<KaraokeHotKeyRegistrar> registrar, KaraokeEmergencyShortcut shortcut,
                        std::function<void()> onPressed);
    ~KaraokeSafetyHotKey();
    KaraokeSafetyHotKey(const KaraokeSafetyHotKey&) = delete;
    KaraokeSafetyHotKey& operator=(const KaraokeSafetyHotKey&) = delete;

    void prepare(const KaraokeEmergencyShortcut& shortcut);
    void commit();
    void rollback();
    void cleanup();

    const KaraokeEmergencyShortcut& activeShortcut() const { return activeShortcut_; }
    const std::optional<KaraokeEmergencyShortcut>& pendingShortcut() const { return pendingShortcut_; }
    std::uint32_t nextID() const { return nextID_; }

private:
    std::uint32_t registerShortcut(const KaraokeEmergencyShortcut& shortcut);

    std::shared_ptr<KaraokeHotKeyRegistrar> registrar_;
    std::optional<std::uint32_t> active_;
    std::optional<std::uint32_t> pending_;
    KaraokeEmergencyShortcut activeShortcut_;
    std::optional<KaraokeEmergencyShortcut> pendingShortcut_;
    bool handlerInstalled_ = false;
    std::function<void()> onPressed_;
    std::uint32_t nextID_ = 1;
};

}  // namespace stagora
