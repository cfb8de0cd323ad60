#include "KaraokeX11HotKeyRegistrar.h"

#include "KaraokeSafetyProtocolError.h"
#include "KaraokeX11ConnectionWatch.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <glib-unix.h>

#include <cstring>
#include <string>

namespace stagora {

namespace {

// Xlib reports protocol errors to one process-wide handler; the guard has a single X connection
// and uses it only on the main thread, so a plain variable carries the error back.
int lastErrorCode = 0;

int recordError(Display*, XErrorEvent* event) {
    if (lastErrorCode == 0) lastErrorCode = event->error_code;
    return 0;
}

std::string errorName(Display* display, int code) {
    char text[256] = {};
    XGetErrorText(display, code, text, sizeof text);
    std::string name = text;
    const auto detail = name.find(" (");
    if (detail != std::string::npos) name.erase(detail);
    return name.empty() ? std::to_string(code) : name;
}

KaraokeSafetyProtocolError registrationFailed(const std::string& reason) {
    return KaraokeSafetyProtocolError::unavailable("Emergency shortcut registration failed (X error " + reason +
                                                   "); choose another combination.");
}

}  // namespace

KaraokeX11HotKeyRegistrar::KaraokeX11HotKeyRegistrar(std::function<void()> displayLost)
    : displayLost_(std::move(displayLost)) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) throw registrationFailed("no display connection");
    root_ = DefaultRootWindow(display_);
    numLockMask_ = XkbKeysymToModifiers(display_, XK_Num_Lock);
    XSetErrorHandler(recordError);
    // The guard can still stop its presenters and remove its cell after the server has gone.
    connection_ = std::make_unique<KaraokeX11ConnectionWatch>(display_, [this] {
        // The report may end the guard, and this registrar with it.
        const auto report = displayLost_;
        if (report) report();
    });
}

KaraokeX11HotKeyRegistrar::~KaraokeX11HotKeyRegistrar() {
    removeHandler();
    for (const auto& [id, grab] : grabs_) ungrab(grab);
    grabs_.clear();
    connection_.reset();
    if (display_) XCloseDisplay(display_);
}

bool KaraokeX11HotKeyRegistrar::lost() const { return connection_ && connection_->isLost(); }

void KaraokeX11HotKeyRegistrar::installHandler(std::function<void(std::uint32_t)> onPressed) {
    onPressed_ = std::move(onPressed);
    if (watch_) return;
    // A server that goes away shows as a hang-up: reading then tells Xlib the connection is lost.
    watch_ = g_unix_fd_add(
        ConnectionNumber(display_), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition, gpointer data) -> gboolean {
            static_cast<KaraokeX11HotKeyRegistrar*>(data)->drainEvents();
            return G_SOURCE_CONTINUE;
        },
        this);
}

void KaraokeX11HotKeyRegistrar::removeHandler() {
    if (watch_) g_source_remove(watch_);
    watch_ = 0;
    onPressed_ = nullptr;
}

std::vector<unsigned int> KaraokeX11HotKeyRegistrar::lockVariants() const {
    // A grab matches the modifier state exactly, so Caps Lock and Num Lock each need their own.
    std::vector<unsigned int> variants = {0, LockMask};
    if (numLockMask_ && numLockMask_ != LockMask) {
        variants.push_back(numLockMask_);
        variants.push_back(numLockMask_ | LockMask);
    }
    return variants;
}

int KaraokeX11HotKeyRegistrar::keycodeFor(const std::string& keyboardMapName) const {
    XkbDescPtr keyboard = XkbGetMap(display_, 0, XkbUseCoreKbd);
    if (!keyboard) return 0;
    int found = 0;
    if (XkbGetNames(display_, XkbKeyNamesMask | XkbKeyAliasesMask, keyboard) == Success && keyboard->names) {
        auto matches = [&](const char* name) {
            return std::strncmp(name, keyboardMapName.c_str(), XkbKeyNameLength) == 0 &&
                   (keyboardMapName.size() >= XkbKeyNameLength || name[keyboardMapName.size()] == '\0');
        };
        std::string real = keyboardMapName;
        // An alias such as a second name for the backslash key points at the real key name.
        for (int i = 0; i < keyboard->names->num_key_aliases && keyboard->names->key_aliases; ++i) {
            if (matches(keyboard->names->key_aliases[i].alias)) {
                real.assign(keyboard->names->key_aliases[i].real,
                            strnlen(keyboard->names->key_aliases[i].real, XkbKeyNameLength));
            }
        }
        for (int code = keyboard->min_key_code; code <= keyboard->max_key_code && keyboard->names->keys; ++code) {
            const char* name = keyboard->names->keys[code].name;
            if (std::strncmp(name, real.c_str(), XkbKeyNameLength) == 0 &&
                (real.size() >= XkbKeyNameLength || name[real.size()] == '\0')) {
                found = code;
                break;
            }
        }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return found;
}

void KaraokeX11HotKeyRegistrar::registerShortcut(std::uint32_t registration, const KaraokeEmergencyShortcut& shortcut) {
    if (lost()) throw registrationFailed("display connection lost");
    const auto name = shortcut.keyName();
    const int keycode = name ? keycodeFor(*name) : 0;
    if (keycode == 0) throw KaraokeSafetyProtocolError::invalidShortcut();
    const Grab grab{keycode, shortcut.modifierMask()};
    XSync(display_, False);
    lastErrorCode = 0;
    for (unsigned int variant : lockVariants()) {
        XGrabKey(display_, keycode, grab.modifiers | variant, root_, False, GrabModeAsync, GrabModeAsync);
    }
    // Grabs are answered only with errors; the round trip makes a taken combination show now.
    XSync(display_, False);
    if (lastErrorCode != 0) {
        const int code = lastErrorCode;
        ungrab(grab);
        lastErrorCode = 0;
        throw registrationFailed(errorName(display_, code));
    }
    grabs_[registration] = grab;
    drainEvents();
}

void KaraokeX11HotKeyRegistrar::ungrab(const Grab& grab) {
    // The server that held the grabs has gone, and the grabs with it.
    if (lost()) return;
    for (unsigned int variant : lockVariants()) XUngrabKey(display_, grab.keycode, grab.modifiers | variant, root_);
    XSync(display_, False);
    lastErrorCode = 0;
}

void KaraokeX11HotKeyRegistrar::unregisterShortcut(std::uint32_t registration) {
    auto found = grabs_.find(registration);
    if (found == grabs_.end()) return;
    const Grab grab = found->second;
    grabs_.erase(found);
    // Another registration may hold the same keys; its grab must stay.
    for (const auto& [id, other] : grabs_) {
        if (other.keycode == grab.keycode && other.modifiers == grab.modifiers) return;
    }
    ungrab(grab);
}

void KaraokeX11HotKeyRegistrar::drainEvents() {
    const unsigned int relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    while (display_ && !lost() && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != KeyPress) continue;
        for (const auto& [id, grab] : grabs_) {
            if (static_cast<int>(event.xkey.keycode) == grab.keycode && (event.xkey.state & relevant) == grab.modifiers) {
                // The handler may remove itself (the guard cleans up when it cannot report).
                auto handler = onPressed_;
                const std::uint32_t pressed = id;
                if (handler) handler(pressed);
                break;
            }
        }
        if (!watch_) return;
    }
    // After the loss the descriptor stays readable; the watch goes before the loop spins on it.
    if (lost() && watch_) {
        g_source_remove(watch_);
        watch_ = 0;
    }
}

}  // namespace stagora
