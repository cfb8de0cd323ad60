/*
 * Keeps one emergency shortcut registered and swaps it through prepare, commit and rollback. Every
 * registration shares the one press handler installed in the constructor, and registration numbers
 * come from a counter that starts at 1.
 */
#include "KaraokeSafetyHotKey.h"

#include "KaraokeSafetyProtocolError.h"

namespace stagora {

KaraokeSafetyHotKey::KaraokeSafetyHotKey(std::shared_ptr<KaraokeHotKeyRegistrar> registrar,
                                         KaraokeEmergencyShortcut shortcut, std::function<void()> onPressed)
    : registrar_(std::move(registrar)), activeShortcut_(std::move(shortcut)), onPressed_(std::move(onPressed)) {
    // The handler captures this, so it must be removed before the object goes; cleanup does that.
    registrar_->installHandler([this](std::uint32_t) {
        // Either live registration stops the presenters, also while a change is pending.
        if (onPressed_) onPressed_();
    });
    handlerInstalled_ = true;
    // If the first registration throws, the handler is removed again, so a failed construction
    // leaves nothing installed.
    try {
        active_ = registerShortcut(activeShortcut_);
    } catch (...) {
        registrar_->removeHandler();
        handlerInstalled_ = false;
        throw;
    }
}

KaraokeSafetyHotKey::~KaraokeSafetyHotKey() { cleanup(); }

std::uint32_t KaraokeSafetyHotKey::registerShortcut(const KaraokeEmergencyShortcut& shortcut) {
    if (!shortcut.isValid() || !shortcut.keyName()) throw KaraokeSafetyProtocolError::invalidShortcut();
    // A number is used up even when its registration fails; numbers are never reused.
    const std::uint32_t id = nextID_++;
    registrar_->registerShortcut(id, shortcut);
    return id;
}

void KaraokeSafetyHotKey::prepare(const KaraokeEmergencyShortcut& shortcut) {
    if (pendingShortcut_) throw KaraokeSafetyProtocolError::unavailable("An emergency shortcut change is already pending.");
    // An unchanged shortcut registers nothing but is still recorded as pending, so commit and
    // rollback work the same way. If registration throws, nothing is pending afterwards.
    if (shortcut != activeShortcut_) pending_ = registerShortcut(shortcut);
    pendingShortcut_ = shortcut;
}

void KaraokeSafetyHotKey::commit() {
    if (!pendingShortcut_) throw KaraokeSafetyProtocolError::unavailable("No emergency shortcut change is pending.");
    if (*pendingShortcut_ != activeShortcut_) {
        if (!pending_) throw KaraokeSafetyProtocolError::unavailable("Pending emergency shortcut registration was lost.");
        // The old registration is dropped only after the new one is live, so some shortcut is in
        // force the whole time.
        if (active_) registrar_->unregisterShortcut(*active_);
        active_ = pending_;
    }
    activeShortcut_ = *pendingShortcut_;
    pending_.reset();
    pendingShortcut_.reset();
}

void KaraokeSafetyHotKey::rollback() {
    // Does nothing and throws nothing when no change is pending.
    if (pending_) registrar_->unregisterShortcut(*pending_);
    pending_.reset();
    pendingShortcut_.reset();
}

void KaraokeSafetyHotKey::cleanup() {
    rollback();
    if (active_) registrar_->unregisterShortcut(*active_);
    active_.reset();
    if (handlerInstalled_) registrar_->removeHandler();
    handlerInstalled_ = false;
}

}  // namespace stagora
