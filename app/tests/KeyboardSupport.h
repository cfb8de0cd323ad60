#pragma once

// Real key presses for GUI tests: the X server's test extension types the key, so it travels
// the same road a user's key does (the display server, the focused window, GTK's controllers
// and shortcuts), not a signal emitted on the widget.

#include <chrono>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/x11/gdkx.h>
#include <gtkmm.h>

#include "MainLoopSupport.h"

namespace stagora::testing {

// Gives `window` the keyboard focus of the display server; true once GTK reports it active.
inline bool focusWindow(Gtk::Window& window) {
    auto* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) return false;
    auto* surface = gtk_native_get_surface(GTK_NATIVE(window.gobj()));
    if (!surface) return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
    XSetInputFocus(x, gdk_x11_surface_get_xid(surface), RevertToParent, CurrentTime);
    XFlush(x);
    return runMainUntil([&] { return window.is_active(); }, std::chrono::seconds(5));
}

// Presses and releases the key of `keysym` (GDK's and X's key symbols agree) on the focused window.
inline bool pressKey(Gtk::Window& window, unsigned keysym) {
    if (!focusWindow(window)) return false;
    Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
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
