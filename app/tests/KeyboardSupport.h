#pragma once

// Real key presses and pointer clicks for GUI tests (name such a test with "Keyboard" or
// "Pointer": those run alone, since any other test's window would take the display's focus or
// lie under the pointer): the X server's test extension types the key or moves and presses the
// pointer, so the event travels the same road a user's does (the display server, the focused
// window, GTK's controllers, gestures and shortcuts), not a signal emitted on the widget.

#include <chrono>
#include <vector>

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

// Presses and releases the key of `keysym` (GDK's and X's key symbols agree) on `window`, with
// the keys of `modifiers` (GDK_KEY_Control_L and the like) held down around it.
inline bool pressKey(Gtk::Window& window, unsigned keysym, const std::vector<unsigned>& modifiers = {}) {
    auto* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) return false;
    if (!focusWindow(window)) return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
    std::vector<KeyCode> held;
    for (unsigned modifier : modifiers) {
        const KeyCode code = XKeysymToKeycode(x, modifier);
        if (code == 0) return false;
        held.push_back(code);
    }
    const KeyCode code = XKeysymToKeycode(x, keysym);
    if (code == 0) return false;
    for (KeyCode modifier : held) XTestFakeKeyEvent(x, modifier, True, CurrentTime);
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
    for (auto modifier = held.rbegin(); modifier != held.rend(); ++modifier) {
        XTestFakeKeyEvent(x, *modifier, False, CurrentTime);
    }
    XFlush(x);
    // The events come back through the display connection; a few turns handle them.
    turnMain(std::chrono::milliseconds(150));
    return true;
}

// Where a point of `widget` lies on the X screen, given as fractions of its width and height
// from its top left corner; false when the widget is not on an X11 screen.
inline bool screenPoint(Gtk::Widget& widget, double across, double down, int& rootX, int& rootY) {
    auto* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display) || !widget.get_mapped()) return false;
    auto* native = gtk_widget_get_native(widget.gobj());
    if (!native) return false;
    GdkSurface* surface = gtk_native_get_surface(native);
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return false;
    graphene_point_t point = GRAPHENE_POINT_INIT(static_cast<float>(widget.get_width() * across),
                                                 static_cast<float>(widget.get_height() * down));
    graphene_point_t inNative;
    if (!gtk_widget_compute_point(widget.gobj(), GTK_WIDGET(native), &point, &inNative)) return false;
    // The native widget's origin lies inside its surface by the margins of a client-side frame.
    double offsetX = 0, offsetY = 0;
    gtk_native_get_surface_transform(native, &offsetX, &offsetY);
    Display* x = gdk_x11_display_get_xdisplay(display);
    Window child = 0;
    return XTranslateCoordinates(x, gdk_x11_surface_get_xid(surface), DefaultRootWindow(x),
                                 static_cast<int>(inNative.x + offsetX), static_cast<int>(inNative.y + offsetY), &rootX,
                                 &rootY, &child);
}

// How the hand comes to the place it clicks: resting there a moment first, so that the toolkit
// has seen the pointer arrive, or pressing the instant it gets there, as a quick move-and-click
// does, before the toolkit has handled the move.
enum class Arrival { rested, quick };

// Moves the pointer over `widget`, by default to its middle, and clicks its first button there.
// False when the widget is not on an X11 screen.
inline bool clickWidget(Gtk::Widget& widget, Arrival arrival = Arrival::rested, double across = 0.5, double down = 0.5) {
    int rootX = 0, rootY = 0;
    if (!screenPoint(widget, across, down, rootX, rootY)) return false;
    Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XTestFakeMotionEvent(x, -1, rootX, rootY, CurrentTime);
    if (arrival == Arrival::rested) {
        XFlush(x);
        turnMain(std::chrono::milliseconds(100));
    }
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XFlush(x);
    // A hand holds the button for a moment.
    turnMain(std::chrono::milliseconds(60));
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XFlush(x);
    turnMain(std::chrono::milliseconds(150));
    return true;
}

// Moves the pointer to the far corner of the screen, where no test's window lies, so that it
// hovers over nothing in the tests that follow.
inline void parkPointer() {
    auto* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) return;
    Display* x = gdk_x11_display_get_xdisplay(display);
    Screen* screen = DefaultScreenOfDisplay(x);
    XTestFakeMotionEvent(x, -1, WidthOfScreen(screen) - 1, HeightOfScreen(screen) - 1, CurrentTime);
    XFlush(x);
}

}  // namespace stagora::testing
