#pragma once

// Real key presses for GUI tests (name such a test with "Keyboard": those run alone, since any
// other test's window would take the display's focus): the X server's test extension types the key, so it travels
// the same road a user's key does (the display server, the focused window, GTK's controllers
// and shortcuts), not a signal emitted on the widget.

#include <chrono>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/x11/gdkx.h>
#include <gtkmm.h>

#include "MainLoopSupport.h"

namespace stagora::testing {

// Makes `window` the one that receives keys, the way the application itself asks for it; true once
// GTK reports it active. The test never sets the display's focus itself: a focus set with the
// server's current time would make the display ignore the window's own later requests.
inline bool focusWindow(Gtk::Window& window) {
    if (!window.is_active()) window.present();
    return runMainUntil([&] { return window.is_active(); }, std::chrono::seconds(5));
}

// Presses and releases the key of `keysym` (GDK's and X's key symbols agree) on `window`.
inline bool pressKey(Gtk::Window& window, unsigned keysym) {
    auto* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) return false;
    if (!focusWindow(window)) return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
    const KeyCode code = XKeysymToKeycode(x, keysym);
    if (code == 0) return false;
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
    XFlush(x);
    // The events come back through the display connection; a few turns handle them.
    turnMain(std::chrono::milliseconds(150));
    return true;
}

}  // namespace stagora::testing
