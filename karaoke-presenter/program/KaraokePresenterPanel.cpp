#include "KaraokePresenterPanel.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/x11/gdkx.h>

#include <memory>
#include <string>
#include <utility>

namespace stagora {

namespace {

// A captured page as the GTK side holds it.
class KaraokeTextureImage : public KaraokeSnapshotImage {
public:
    explicit KaraokeTextureImage(GdkTexture* texture) : texture_(texture) {}
    ~KaraokeTextureImage() override { g_object_unref(texture_); }
    GdkTexture* texture() const { return texture_; }

private:
    GdkTexture* texture_;
};

Display* xDisplayOf(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    return GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_xdisplay(display) : nullptr;
}

template <class Completion>
struct Pending {
    Completion completion;
};

}  // namespace

KaraokePresenterPanel::KaraokePresenterPanel(WebKitWebView* webView) : webView_(webView) {
    g_object_ref_sink(webView_);
    window_ = GTK_WINDOW(gtk_window_new());
    g_object_ref_sink(window_);
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_title(window_, "Stagora Karaoke");
    gtk_widget_add_css_class(GTK_WIDGET(window_), "stagora-karaoke-panel");
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window.stagora-karaoke-panel { background-color: black; }", -1);
    gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // Nothing inside takes pointer input or focus; the window manager hints below do the same
    // for the window as a whole.
    gtk_widget_set_focusable(GTK_WIDGET(webView_), FALSE);
    gtk_widget_set_can_target(GTK_WIDGET(webView_), FALSE);
    gtk_widget_realize(GTK_WIDGET(window_));
    applyWindowManagerHints();
}

KaraokePresenterPanel::~KaraokePresenterPanel() {
    close();
    if (monitor_) g_object_unref(monitor_);
    if (window_) {
        gtk_window_destroy(window_);
        g_object_unref(window_);
    }
    g_object_unref(webView_);
}

unsigned long KaraokePresenterPanel::xWindow() const {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    return surface && GDK_IS_X11_SURFACE(surface) ? gdk_x11_surface_get_xid(surface) : 0;
}

void KaraokePresenterPanel::applyWindowManagerHints() {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return;
    gdk_x11_surface_set_skip_taskbar_hint(surface, TRUE);
    gdk_x11_surface_set_skip_pager_hint(surface, TRUE);
    // A user time of zero asks the window manager not to give the window focus when it maps.
    gdk_x11_surface_set_user_time(surface, 0);
    Display* xdisplay = xDisplayOf(window_);
    const Window xid = gdk_x11_surface_get_xid(surface);
    // Only closing and pinging remain: without the take-focus protocol and with a false input
    // hint the window manager never hands the window the keyboard.
    Atom protocols[] = {XInternAtom(xdisplay, "WM_DELETE_WINDOW", False), XInternAtom(xdisplay, "_NET_WM_PING", False)};
    XSetWMProtocols(xdisplay, xid, protocols, 2);
    applyPassThroughInput();
}

void KaraokePresenterPanel::applyPassThroughInput() {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    if (!surface) return;
    cairo_region_t* empty = cairo_region_create();
    gdk_surface_set_input_region(surface, empty);
    cairo_region_destroy(empty);
    Display* xdisplay = xDisplayOf(window_);
    if (!xdisplay || !GDK_IS_X11_SURFACE(surface)) return;
    const Window xid = gdk_x11_surface_get_xid(surface);
    XWMHints* hints = XGetWMHints(xdisplay, xid);
    XWMHints fresh{};
    XWMHints* target = hints ? hints : &fresh;
    target->flags |= InputHint;
    target->input = False;
    XSetWMHints(xdisplay, xid, target);
    if (hints) XFree(hints);
}

void KaraokePresenterPanel::keepAbove() {
    // The window manager owns the stacking state of a managed window; it is asked, in the same
    // request stream that mapped the window, to keep the panel above the others.
    Display* xdisplay = xDisplayOf(window_);
    const Window xid = static_cast<Window>(xWindow());
    if (!xdisplay || xid == 0) return;
    const Atom state = XInternAtom(xdisplay, "_NET_WM_STATE", False);
    const Atom atoms[] = {XInternAtom(xdisplay, "_NET_WM_STATE_ABOVE", False),
                          XInternAtom(xdisplay, "_NET_WM_STATE_SKIP_TASKBAR", False),
                          XInternAtom(xdisplay, "_NET_WM_STATE_SKIP_PAGER", False)};
    for (const Atom atom : atoms) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = xid;
        event.xclient.message_type = state;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1;  // add
        event.xclient.data.l[1] = static_cast<long>(atom);
        event.xclient.data.l[3] = 1;  // from an application
        XSendEvent(xdisplay, DefaultRootWindow(xdisplay), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
    }
    XFlush(xdisplay);
}

void KaraokePresenterPanel::setMonitor(GdkMonitor* monitor) {
    if (monitor == monitor_) return;
    if (monitor) g_object_ref(monitor);
    if (monitor_) g_object_unref(monitor_);
    monitor_ = monitor;
    placedMonitor_ = nullptr;
}

void KaraokePresenterPanel::installContent() {
    overlay_ = gtk_overlay_new();
    gtk_widget_set_can_target(overlay_, FALSE);
    gtk_widget_set_hexpand(GTK_WIDGET(webView_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(webView_), TRUE);
    gtk_overlay_set_child(GTK_OVERLAY(overlay_), GTK_WIDGET(webView_));
    cover_ = gtk_picture_new();
    gtk_picture_set_content_fit(GTK_PICTURE(cover_), GTK_CONTENT_FIT_FILL);
    gtk_widget_set_can_target(cover_, FALSE);
    gtk_widget_set_visible(cover_, FALSE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), cover_);
    gtk_window_set_child(window_, overlay_);
}

void KaraokePresenterPanel::orderPanelOut() {
    onScreen_ = false;
    if (closed_ || !presented_) return;
    // Iconic, not withdrawn: off screen, yet still laid out at the monitor's size.
    gtk_window_minimize(window_);
}

void KaraokePresenterPanel::orderPanelFrontRegardless() {
    if (closed_) return;
    if (!presented_) setPanelFrame(frame_);
    onScreen_ = true;
    gtk_window_unminimize(window_);
    gtk_widget_set_visible(GTK_WIDGET(window_), TRUE);
    applyPassThroughInput();
    keepAbove();
}

void KaraokePresenterPanel::setPanelFrame(const KaraokeViewportRect& frame) {
    // Asking the window manager again for the same placement would make it unmap and map the
    // window, which the page and the visibility reports would take for real changes.
    if (presented_ && frame == frame_ && monitor_ == placedMonitor_) return;
    frame_ = frame;
    placedMonitor_ = monitor_;
    if (closed_) return;
    gtk_window_set_default_size(window_, static_cast<int>(frame.width), static_cast<int>(frame.height));
    if (monitor_) {
        gtk_window_fullscreen_on_monitor(window_, monitor_);
    } else {
        gtk_window_fullscreen(window_);
    }
    if (!presented_) {
        // Presented once, iconic: the page gets its size and can be captured, nothing shows.
        presented_ = true;
        gtk_window_minimize(window_);
        gtk_widget_set_visible(GTK_WIDGET(window_), TRUE);
        applyPassThroughInput();
    }
}

void KaraokePresenterPanel::showCover(std::shared_ptr<const KaraokeSnapshotImage> image) {
    const auto* texture = dynamic_cast<const KaraokeTextureImage*>(image.get());
    if (!cover_ || !texture) return;
    gtk_picture_set_paintable(GTK_PICTURE(cover_), GDK_PAINTABLE(texture->texture()));
    gtk_widget_set_visible(cover_, TRUE);
}

void KaraokePresenterPanel::hideCover() {
    if (!cover_) return;
    gtk_widget_set_visible(cover_, FALSE);
    gtk_picture_set_paintable(GTK_PICTURE(cover_), nullptr);
}

namespace {

// The engine captures a page only once the view has its size and has drawn into it; right after
// the window was first presented that takes a few turns of the main loop. A capture asked for too
// early fails without meaning anything, so it is asked again a bounded number of times before
// its failure counts.
constexpr int snapshotAttempts = 20;
constexpr guint snapshotRetryMilliseconds = 100;

struct SnapshotRequest {
    WebKitWebView* webView;
    GtkWidget* content;
    int width;
    int height;
    KaraokePresenterSurface::SnapshotCompletion completion;
    int attemptsLeft;
};

void requestSnapshot(SnapshotRequest* request);

gboolean retrySnapshot(gpointer data) {
    requestSnapshot(static_cast<SnapshotRequest*>(data));
    return G_SOURCE_REMOVE;
}

void snapshotFinished(GObject* source, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<SnapshotRequest*>(data);
    GError* error = nullptr;
    GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!texture && request->attemptsLeft > 0) {
        if (error) g_error_free(error);
        g_timeout_add(snapshotRetryMilliseconds, retrySnapshot, request);
        return;
    }
    std::unique_ptr<SnapshotRequest> done(request);
    if (done->content) g_object_unref(done->content);
    std::shared_ptr<const KaraokeSnapshotImage> image;
    std::optional<std::string> message;
    if (texture) image = std::make_shared<KaraokeTextureImage>(texture);
    if (error) {
        message = error->message;
        g_error_free(error);
    }
    g_object_unref(done->webView);
    done->completion(std::move(image), std::move(message));
}

void requestSnapshot(SnapshotRequest* request) {
    --request->attemptsLeft;
    // An iconic window is not laid out by the toolkit's frame clock; its content is given the
    // monitor's size directly, so the page is laid out and drawn at the size it will be shown.
    if (request->content && request->width > 0 && request->height > 0 &&
        (gtk_widget_get_width(GTK_WIDGET(request->webView)) != request->width ||
         gtk_widget_get_height(GTK_WIDGET(request->webView)) != request->height)) {
        const GtkAllocation allocation{0, 0, request->width, request->height};
        gtk_widget_size_allocate(request->content, &allocation, -1);
    }
    if (request->attemptsLeft > 0 &&
        (gtk_widget_get_width(GTK_WIDGET(request->webView)) <= 0 ||
         gtk_widget_get_height(GTK_WIDGET(request->webView)) <= 0)) {
        g_timeout_add(snapshotRetryMilliseconds, retrySnapshot, request);
        return;
    }
    webkit_web_view_get_snapshot(request->webView, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, snapshotFinished, request);
}

}  // namespace

void KaraokePresenterPanel::takeSnapshot(SnapshotCompletion completion) {
    g_object_ref(webView_);
    if (overlay_) g_object_ref(overlay_);
    requestSnapshot(new SnapshotRequest{webView_, overlay_, static_cast<int>(frame_.width),
                                        static_cast<int>(frame_.height), std::move(completion), snapshotAttempts});
}

void KaraokePresenterPanel::evaluateScript(const std::string& script, ScriptCompletion completion) {
    auto* pending = new Pending<ScriptCompletion>{std::move(completion)};
    webkit_web_view_evaluate_javascript(
        webView_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending<ScriptCompletion>> pending(static_cast<Pending<ScriptCompletion>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) g_object_unref(value);
            std::optional<std::string> message;
            if (error) {
                message = error->message;
                g_error_free(error);
            }
            pending->completion(std::move(message));
        },
        pending);
}

void KaraokePresenterPanel::close() {
    if (closed_) return;
    closed_ = true;
    onScreen_ = false;
    if (window_) gtk_widget_set_visible(GTK_WIDGET(window_), FALSE);
}

}  // namespace stagora
