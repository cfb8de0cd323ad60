/*
 * Turns GDK's monitor list for an X11 display into KaraokeScreen records. Each monitor's EDID and
 * primary flag come from RandR, and its geometry is scaled into device pixels. Any other backend,
 * or a missing display, gives an empty list.
 */
#include "KaraokeGdkDisplaySource.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/x11/gdkx.h>

namespace stagora {

namespace {

// A null C string from GDK becomes an empty string.
std::string text(const char* value) { return value ? value : ""; }

std::string readEDID(Display* xdisplay, RROutput output) {
    // With only_if_exists set to True, the atom is None when no client has created the EDID
    // property; the EDID is then empty.
    const Atom edidAtom = XInternAtom(xdisplay, RR_PROPERTY_RANDR_EDID, True);
    if (edidAtom == None || output == None) return {};
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // EDID blocks are 128 bytes; four blocks cover every extension a monitor carries in practice.
    if (XRRGetOutputProperty(xdisplay, output, edidAtom, 0, 128, False, False, AnyPropertyType, &type, &format,
                             &count, &remaining, &data) != Success) {
        return {};
    }
    std::string edid;
    // Only 8-bit integer data counts as an EDID; any other type or format gives an empty string,
    // and the server's buffer is freed either way.
    if (data && type == XA_INTEGER && format == 8) edid.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return edid;
}

}  // namespace

std::vector<KaraokeScreen> KaraokeGdkDisplaySource::screens() {
    std::vector<KaraokeScreen> result;
    if (!display_ || !GDK_IS_X11_DISPLAY(display_)) return result;
    Display* xdisplay = gdk_x11_display_get_xdisplay(display_);
    // The primary output is read once for the whole enumeration; when it is None, every
    // namedPrimary stays false.
    const RROutput primary = XRRGetOutputPrimary(xdisplay, gdk_x11_display_get_xrootwindow(display_));

    GListModel* monitors = gdk_display_get_monitors(display_);
    const guint count = g_list_model_get_n_items(monitors);
    for (guint i = 0; i < count; ++i) {
        // get_item returns a new reference; the handle below takes it over and unrefs it when the
        // last KaraokeScreen copy holding it goes.
        auto* monitor = static_cast<GdkMonitor*>(g_list_model_get_item(monitors, i));
        if (!monitor) continue;
        std::shared_ptr<void> handle(monitor, [](void* object) { g_object_unref(object); });
        // A monitor that has just appeared may not know its geometry yet; it is read when asked.
        GdkRectangle geometry{};
        gdk_monitor_get_geometry(monitor, &geometry);
        const int scale = gdk_monitor_get_scale_factor(monitor);
        const RROutput output = gdk_x11_monitor_get_output(monitor);

        KaraokeScreen screen;
        screen.edid = readEDID(xdisplay, output);
        screen.connector = text(gdk_monitor_get_connector(monitor));
        screen.manufacturer = text(gdk_monitor_get_manufacturer(monitor));
        screen.model = text(gdk_monitor_get_model(monitor));
        // GDK geometry is in logical units; for example, a monitor 1920 wide at scale 2 gives
        // widthPixels 3840.
        screen.x = geometry.x * scale;
        screen.y = geometry.y * scale;
        // Width and height are widened to 64 bits before the multiplication.
        screen.widthPixels = static_cast<std::int64_t>(geometry.width) * scale;
        screen.heightPixels = static_cast<std::int64_t>(geometry.height) * scale;
        screen.namedPrimary = primary != None && output == primary;
        screen.handle = std::move(handle);
        result.push_back(std::move(screen));
    }
    return result;
}

}  // namespace stagora
