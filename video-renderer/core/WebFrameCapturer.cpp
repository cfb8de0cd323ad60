/*
 * Drives a hidden WebKit view that loads the job's render page and snapshots it at timeline
 * positions. The constructor builds the view with an ephemeral session, a script adding the
 * session token to one fetch, and signal handlers. load, needed before capture, compiles
 * request-blocking rules, shows the window off screen, navigates and waits for the page's export
 * API. capture moves the page, snapshots it and may request the next position ahead. Each engine
 * call completes into a shared PendingCall while the main loop is served under the Timing
 * timeouts; close, also run by the destructor, stops the view.
 */
#include "WebFrameCapturer.h"

#include <cstring>
#include <optional>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit/webkit.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#endif

#include "ParsedURL.h"
#include "TexturePixels.h"

namespace stagora {

namespace {

// Body of an async function whose one argument, position, comes from the dictionary built in
// requestFrame. After the page's setFrame settles, each animation is settled too: endless ones are
// cancelled, finite ones jumped to their end, and an error in one animation is skipped so the
// others still run.
const char* const kSetFrameScript =
    "await window.stagoraExport.setFrame(position);\n"
    "for (const animation of document.getAnimations()) {\n"
    "  try {\n"
    "    if (animation.effect?.getComputedTiming().iterations === Infinity) animation.cancel();\n"
    "    else animation.finish();\n"
    "  } catch {}\n"
    "}\n";

// Only navigation failures put the detail in their message; the final return covers a value
// outside the listed cases.
std::string failureText(WebFrameCapturer::Failure::Case c, const std::string& detail) {
    using Case = WebFrameCapturer::Failure::Case;
    switch (c) {
    case Case::navigation: return "The export render page did not load: " + detail;
    case Case::pageUnavailable: return "The export render page API is unavailable.";
    case Case::snapshot: return "The export render page could not be captured.";
    case Case::contentProcessTerminated: return "The export render page stopped unexpectedly.";
    case Case::pageTimedOut: return "The export render page did not answer in time.";
    }
    return detail;
}

}  // namespace

// The result of one asynchronous web engine call. The waiter and the callback
// each hold it, so a late callback never touches a capturer that is gone.
struct PendingCall {
    // Filled by completePending; result holds its own reference, released when the last holder
    // drops the call.
    bool done = false;
    GObject* source = nullptr;
    GAsyncResult* result = nullptr;
    ~PendingCall() {
        if (result) g_object_unref(result);
    }
};

namespace {

using Pending = PendingCall;

// Runs once per engine call, on the main loop. data is the heap shared_ptr made by pendingBox;
// deleting it drops the callback's share, so the PendingCall lives on only while the waiter still
// holds it.
void completePending(GObject* source, GAsyncResult* result, gpointer data) {
    auto* box = static_cast<std::shared_ptr<Pending>*>(data);
    (*box)->source = source;
    (*box)->result = G_ASYNC_RESULT(g_object_ref(result));
    (*box)->done = true;
    delete box;
}

// The box belongs to the callback from here on and is deleted in completePending.
gpointer pendingBox(const std::shared_ptr<Pending>& pending) {
    return new std::shared_ptr<Pending>(pending);
}

// Blocks on the default main context; done is checked before every iteration, so it returns at
// once when already true, and each wake-up needs some source to fire, such as an engine callback
// or a timer.
template <class Done>
void serveMainLoopUntil(Done done) {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// Pauses while still dispatching events, so page signals and engine callbacks keep arriving. fired
// lives on this stack frame, which is not left until the timer has run and removed itself.
void sleepServing(std::chrono::milliseconds period) {
    bool fired = false;
    guint source = g_timeout_add(static_cast<guint>(period.count()), [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
    }, &fired);
    serveMainLoopUntil([&] { return fired; });
    (void)source;
}

// Takes the error and frees it. When the page process is known to have ended, that case is thrown
// instead of the engine's message.
[[noreturn]] void throwError(GError* error, bool terminated = false) {
    if (terminated) {
        if (error) g_error_free(error);
        throw WebFrameCapturer::Failure(WebFrameCapturer::Failure::Case::contentProcessTerminated);
    }
    std::string message = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw WebFrameCapturer::PlatformError(message);
}

// A random UUID in upper case, giving each capturer its own rule store folder name.
std::string upperUUID() {
    gchar* text = g_uuid_string_random();
    std::string uuid = text;
    g_free(text);
    for (char& c : uuid) c = static_cast<char>(g_ascii_toupper(c));
    return uuid;
}

// Characters a URL path may carry unescaped, "/" excepted.
std::string encodePathSegment(const std::string& segment) {
    // Letters, digits and these marks are kept; other bytes become %XX in upper-case hex, so a
    // space becomes %20 and '/' becomes %2F and the result stays one path segment.
    static const char* const allowed = "!$&'()*+,;=:@-._~";
    std::string out;
    for (unsigned char c : segment) {
        if (g_ascii_isalnum(c) || std::strchr(allowed, c)) {
            out.push_back(static_cast<char>(c));
        } else {
            // Room for '%', two hex digits and the terminator.
            char escape[4];
            g_snprintf(escape, sizeof escape, "%%%02X", c);
            out += escape;
        }
    }
    return out;
}

// On X11 the window is kept out of the window manager's hands and placed left of
// and above the screen's origin, outside every monitor. Elsewhere, where a window
// cannot be placed, it is drawn with the least opacity a compositor still paints
// (a fully transparent window is not drawn at all, and its page stops).
void showOffScreen(GtkWidget* window, int width, int height) {
#ifdef GDK_WINDOWING_X11
    // The override_redirect attribute is set after realizing, while the surface exists but is not
    // yet shown.
    if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(window))) {
        gtk_widget_realize(window);
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
        Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(window));
        Window xid = gdk_x11_surface_get_xid(surface);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        XChangeWindowAttributes(display, xid, CWOverrideRedirect, &attributes);
        // A 960x540 view is placed at (-1060, -640): the whole window plus a 100-pixel margin lies
        // above and left of the origin.
        XMoveWindow(display, xid, -width - 100, -height - 100);
        gtk_window_present(GTK_WINDOW(window));
        // Moved again after presenting, so the shown window has this position too.
        XMoveWindow(display, xid, -width - 100, -height - 100);
        // Sends the queued X requests now.
        XFlush(display);
        return;
    }
#endif
    (void)width;
    (void)height;
    // 1/255 is the smallest non-zero step of an 8-bit alpha.
    gtk_widget_set_opacity(window, 1.0 / 255.0);
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

WebFrameCapturer::Failure::Failure(Case c, const std::string& detail)
    : std::runtime_error(failureText(c, detail)), case_(c) {}

// Static trampolines for the view's signals; data is the capturer passed when connecting.
struct WebFrameCapturer::Signals {
    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
        // FALSE leaves response decisions to the engine's default handling; navigation and
        // new-window decisions are made below.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* self = static_cast<WebFrameCapturer*>(data);
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        // The request is used or ignored by its origin alone.
        if (allowsNavigation(self->origin_, uri)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        // TRUE marks the decision as taken, so no later handler makes it.
        return TRUE;
    }

    static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // Only the finished event counts; earlier load stages are ignored.
        if (event == WEBKIT_LOAD_FINISHED) static_cast<WebFrameCapturer*>(data)->onLoadFinished();
    }

    static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, const char*, GError* error, gpointer data) {
        static_cast<WebFrameCapturer*>(data)->onLoadFailed(error && error->message ? error->message : "unknown error");
        return TRUE;  // no error page
    }

    // Can fire at any time, not only while a navigation is pending.
    static void terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        static_cast<WebFrameCapturer*>(data)->onTerminated();
    }
};

// origin_ is fixed from the job here and read by every navigation decision.
WebFrameCapturer::WebFrameCapturer(const VideoRenderJob& job, Timing timing, std::filesystem::path temporaryFolder)
    : job_(job), timing_(timing), origin_(job.canonicalOrigin()) {
    // An empty folder means the system temporary folder.
    if (temporaryFolder.empty()) temporaryFolder = g_get_tmp_dir();
    ruleStoreDirectory_ = temporaryFolder / ("stagora-video-rules-" + upperUUID());

    // Nothing of the page is kept on disk.
    WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected at document start in the top frame, so the fetch wrapper is in place before any
    // page script runs.
    std::string script = tokenScript(job_);
    WebKitUserScript* userScript =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, userScript);
    webkit_user_script_unref(userScript);
    WebKitSettings* settings = webkit_settings_new();
    // No back-forward copies of pages are kept.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Canvases are drawn by the engine's own software drawing. Its GL drawing runs on
    // the software GL the renderer has here, which cost more than twice the processor
    // time per frame for a page that draws on a canvas, and the snapshot reads the
    // canvas back from GL besides; the pictures differ by well under one level.
    webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);

    // The view is given the session, content manager and settings at creation; the local
    // references are dropped right after.
    webView_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, "user-content-manager",
                                            content, "settings", settings, nullptr));
    g_object_unref(session);
    g_object_unref(content);
    g_object_unref(settings);

    // Screen metrics: the first monitor's scale, or 2 when there is none.
    double scale = 2;
    GdkDisplay* display = gdk_display_get_default();
    GListModel* monitors = display ? gdk_display_get_monitors(display) : nullptr;
    if (monitors && g_list_model_get_n_items(monitors) > 0) {
        auto* monitor = GDK_MONITOR(g_list_model_get_item(monitors, 0));
        scale = gdk_monitor_get_scale_factor(monitor);
        g_object_unref(monitor);
    }
    // Logical view size: at scale 2 a 1920x1080 job gives a 960x540 view at zoom 0.5; a fractional
    // quotient is truncated, so 1000 at scale 3 gives 333.
    viewWidth_ = static_cast<int>(static_cast<double>(job_.width) / scale);
    viewHeight_ = static_cast<int>(static_cast<double>(job_.height) / scale);
    webkit_web_view_set_zoom_level(webView_, 1.0 / scale);
    gtk_widget_set_size_request(GTK_WIDGET(webView_), viewWidth_, viewHeight_);

    window_ = gtk_window_new();
    // ref_sink makes the floating window reference the capturer's own; it is released in the
    // destructor after gtk_window_destroy.
    g_object_ref_sink(window_);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window_), viewWidth_, viewHeight_);
    // The window takes no pointer input.
    gtk_widget_set_can_target(window_, FALSE);
    gtk_window_set_child(GTK_WINDOW(window_), GTK_WIDGET(webView_));

    // Disconnected in the destructor, before this object is gone.
    g_signal_connect(webView_, "decide-policy", G_CALLBACK(Signals::decidePolicy), this);
    g_signal_connect(webView_, "load-changed", G_CALLBACK(Signals::loadChanged), this);
    g_signal_connect(webView_, "load-failed", G_CALLBACK(Signals::loadFailed), this);
    g_signal_connect(webView_, "web-process-terminated", G_CALLBACK(Signals::terminated), this);
}

// close runs first so the view stops and the rule folder is removed; handlers are then
// disconnected so no signal reaches this object while the window is destroyed.
WebFrameCapturer::~WebFrameCapturer() {
    close();
    g_signal_handlers_disconnect_by_data(webView_, this);
    gtk_window_destroy(GTK_WINDOW(window_));
    g_object_unref(window_);
}

// Empty when the text does not parse.
std::string WebFrameCapturer::origin(const std::string& url) {
    auto parsed = ParsedURL::parse(url);
    return parsed ? parsed->canonicalOrigin() : std::string();
}

bool WebFrameCapturer::allowsNavigation(const std::string& allowedOrigin, const char* uri) {
    if (!uri) return false;
    // The blank page is let through whatever the allowed origin.
    if (std::strcmp(uri, "about:blank") == 0) return true;
    auto candidate = origin(uri);
    return !candidate.empty() && candidate == allowedOrigin;
}

std::string WebFrameCapturer::tokenScript(const VideoRenderJob& job) {
    std::string renderId;
    if (auto url = ParsedURL::parse(job.renderURL)) {
        auto slash = url->path.rfind('/');
        renderId = encodePathSegment(slash == std::string::npos ? url->path : url->path.substr(slash + 1));
    }
    std::string array;
    try {
        // dump writes the four values as a JSON array literal, each string quoted and escaped,
        // which the script destructures.
        array = nlohmann::json::array({job.canonicalOrigin(), "/api/exports/render-sessions/" + renderId,
                                       "x-stagora-render-token", job.sessionToken})
                    .dump();
    } catch (const nlohmann::json::exception&) {
        // dump throws on invalid UTF-8; with an empty array all four names are undefined, no URL
        // origin equals undefined, and every request passes through unchanged.
        array = "[]";
    }
    // Only a request whose resolved origin and pathname both match gets the header; headers are
    // copied from init, else from a Request input, so existing ones are kept.
    return "(() => {\n  const [origin, path, header, token] = " + array +
           ";\n"
           "  const nativeFetch = window.fetch.bind(window);\n"
           "  window.fetch = (input, init) => {\n"
           "    const raw = input instanceof Request ? input.url : String(input);\n"
           "    const url = new URL(raw, window.location.href);\n"
           "    if (url.origin !== origin || url.pathname !== path) return nativeFetch(input, init);\n"
           "    const headers = new Headers(init?.headers ?? (input instanceof Request ? input.headers : undefined));\n"
           "    headers.set(header, token);\n"
           "    return nativeFetch(input, { ...init, headers });\n"
           "  };\n"
           "})();";
}

std::string WebFrameCapturer::ruleList(const VideoRenderJob& job) {
    std::string escaped;
    for (char c : job.canonicalOrigin()) {
        if (c == '.') {
            escaped += "\\\\.";
        } else {
            escaped.push_back(c);
        }
    }
    return "[{\"trigger\":{\"url-filter\":\".*\"},\"action\":{\"type\":\"block\"}},\n"
           " {\"trigger\":{\"url-filter\":\"^" + escaped + "/\"},\"action\":{\"type\":\"ignore-previous-rules\"}},\n"
           " {\"trigger\":{\"url-filter\":\"^data:\"},\"action\":{\"type\":\"ignore-previous-rules\"}},\n"
           " {\"trigger\":{\"url-filter\":\"^blob:\"},\"action\":{\"type\":\"ignore-previous-rules\"}}]";
}

// Events outside a pending navigation are dropped. navigationResult_ turning non-null ends the
// wait in load; an empty exception_ptr inside means success.
void WebFrameCapturer::onLoadFinished() {
    if (!navigationPending_) return;
    navigationPending_ = false;
    navigationResult_ = std::make_unique<std::exception_ptr>();
}

void WebFrameCapturer::onLoadFailed(const std::string& message) {
    if (!navigationPending_) return;
    navigationPending_ = false;
    navigationResult_ = std::make_unique<std::exception_ptr>(
        std::make_exception_ptr(Failure(Failure::Case::navigation, message)));
}

// terminated_ is set even with no navigation pending, so later captures and script errors report
// the termination.
void WebFrameCapturer::onTerminated() {
    terminated_ = true;
    if (!navigationPending_) return;
    navigationPending_ = false;
    navigationResult_ = std::make_unique<std::exception_ptr>(
        std::make_exception_ptr(Failure(Failure::Case::contentProcessTerminated)));
}

// Order: rule store folder, compiled rules, window shown, navigation under its own timeout,
// polling for the page's export API, then awaiting its ready().
void WebFrameCapturer::load() {
    std::error_code error;
    // Errors come back through the error code; a folder that already exists is not one.
    std::filesystem::create_directories(ruleStoreDirectory_, error);
    if (error) throw PlatformError(error.message());

    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(ruleStoreDirectory_.c_str());
    if (!store) throw Failure(Failure::Case::navigation, "request rules are unavailable");
    std::string rules = ruleList(job_);
    GBytes* bytes = g_bytes_new(rules.data(), rules.size());
    auto saved = std::make_shared<Pending>();
    // The rules are compiled under the identifier export-render in the rule store folder;
    // awaitAnswer bounds the wait.
    webkit_user_content_filter_store_save(store, "export-render", bytes, nullptr, completePending, pendingBox(saved));
    g_bytes_unref(bytes);
    awaitAnswer(saved);
    GError* compileError = nullptr;
    WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(store, saved->result, &compileError);
    // The store reference is released whether compilation worked or not.
    g_object_unref(store);
    if (compileError) throwError(compileError);
    if (!filter) throw Failure(Failure::Case::navigation, "request rules are unavailable");
    webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(webView_), filter);
    webkit_user_content_filter_unref(filter);

    // The engine can only snapshot a view whose window was shown, and the page only
    // runs its animation frames while the window is drawn: the window is shown
    // and painted as any other, but where no screen shows it.
    showOffScreen(window_, viewWidth_, viewHeight_);
    // An empty input region lets every click pass through the invisible window.
    if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_))) {
        cairo_region_t* nothing = cairo_region_create();
        gdk_surface_set_input_region(surface, nothing);
        cairo_region_destroy(nothing);
    }

    // Set before loading so the signal handlers accept the outcome; the result is cleared so an
    // earlier one cannot end the wait at once.
    navigationPending_ = true;
    navigationResult_.reset();
    bool timedOut = false;
    guint timer = g_timeout_add(static_cast<guint>(timing_.navigationTimeout.count()), [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
    }, &timedOut);
    webkit_web_view_load_uri(webView_, job_.renderURL.c_str());
    serveMainLoopUntil([&] { return navigationResult_ != nullptr || timedOut; });
    // A timer that fired has removed itself; only a live one is removed here.
    if (!timedOut) g_source_remove(timer);
    if (!navigationResult_) {
        // Cleared before stopping, so any load-failed the stop raises is dropped by onLoadFailed.
        navigationPending_ = false;
        webkit_web_view_stop_loading(webView_);
        throw Failure(Failure::Case::navigation, "The request timed out.");
    }
    // A non-empty exception_ptr carries the navigation or termination failure.
    if (*navigationResult_) std::rethrow_exception(*navigationResult_);

    // The check runs at least once even with a zero deadline, and between checks events keep being
    // dispatched for pollInterval.
    auto deadline = std::chrono::steady_clock::now() + timing_.readyDeadline;
    for (;;) {
        auto check = std::make_shared<Pending>();
        webkit_web_view_evaluate_javascript(webView_, "typeof window.stagoraExport?.ready === 'function'", -1, nullptr,
                                            nullptr, nullptr, completePending, pendingBox(check));
        awaitAnswer(check);
        GError* evalError = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(webView_, check->result, &evalError);
        if (evalError) throwError(evalError, terminated_);
        // Anything but a JavaScript true, undefined included, counts as not ready.
        bool ready = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        if (value) g_object_unref(value);
        if (ready) break;
        // A page process that has ended cannot become ready, so this fails at once instead of at
        // the deadline.
        if (terminated_) throw Failure(Failure::Case::contentProcessTerminated);
        if (std::chrono::steady_clock::now() >= deadline) throw Failure(Failure::Case::pageUnavailable);
        sleepServing(timing_.pollInterval);
    }

    auto readyCall = std::make_shared<Pending>();
    // The page's ready() promise is awaited inside an async function; its value is discarded and
    // only an error counts.
    webkit_web_view_call_async_javascript_function(webView_, "await window.stagoraExport.ready()", -1, nullptr,
                                                   nullptr, nullptr, nullptr, completePending, pendingBox(readyCall));
    awaitAnswer(readyCall);
    GError* readyError = nullptr;
    JSCValue* readyValue = webkit_web_view_call_async_javascript_function_finish(webView_, readyCall->result, &readyError);
    if (readyValue) g_object_unref(readyValue);
    if (readyError) throwError(readyError, terminated_);
}

// Waits up to pageAnswerTimeout. On timeout the callback's box still holds a share, so an answer
// arriving later only fills that PendingCall.
void WebFrameCapturer::awaitAnswer(const std::shared_ptr<PendingCall>& call) {
    bool timedOut = false;
    guint timer = g_timeout_add(static_cast<guint>(timing_.pageAnswerTimeout.count()), [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
    }, &timedOut);
    serveMainLoopUntil([&] { return call->done || timedOut; });
    if (!timedOut) g_source_remove(timer);
    if (!call->done) throw Failure(Failure::Case::pageTimedOut);
}

// Single-shot form: no position ahead, and the pixels are copied before returning.
CapturedImage WebFrameCapturer::capture(double position) {
    CapturedImage image;
    capture(position, image);
    image.takePixels();
    return image;
}

// Starts moving the page without waiting; the a{sv} dictionary supplies the script's position
// argument, and showFrame awaits the returned call.
std::shared_ptr<PendingCall> WebFrameCapturer::requestFrame(double position) {
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "position", g_variant_new_double(position));
    auto frame = std::make_shared<Pending>();
    webkit_web_view_call_async_javascript_function(webView_, kSetFrameScript, -1, g_variant_builder_end(&arguments),
                                                   nullptr, nullptr, nullptr, completePending, pendingBox(frame));
    return frame;
}

// Reuses the call made ahead only when it was for exactly this position. Bitwise comparison tells
// 0.0 from -0.0, so -0.0 asked for after an ahead 0.0 sends a fresh request.
void WebFrameCapturer::showFrame(double position) {
    auto frame = std::move(aheadCall_);
    aheadCall_.reset();
    // The bits compare, so that only the very position asked for ahead is taken as it.
    if (frame && std::memcmp(&aheadPosition_, &position, sizeof position) != 0) {
        // Another position was asked for ahead: it has to be over before the page is
        // moved again, whatever its outcome.
        awaitAnswer(frame);
        frame.reset();
    }
    if (!frame) frame = requestFrame(position);
    // A reused ahead call may already be done, in which case awaitAnswer returns at once.
    awaitAnswer(frame);
    GError* scriptError = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(webView_, frame->result, &scriptError);
    if (value) g_object_unref(value);
    // A script error, including one from setFrame, ends the capture.
    if (scriptError) throwError(scriptError, terminated_);
}

// Clearing pendingPixels first keeps a recycled image from running an earlier frame's deferred
// copy.
void WebFrameCapturer::capture(double position, CapturedImage& image, std::optional<double> next) {
    image.pendingPixels = nullptr;
    // A page process that has ended fails before any engine call is made.
    if (terminated_) throw Failure(Failure::Case::contentProcessTerminated);
    showFrame(position);

    auto shot = std::make_shared<Pending>();
    webkit_web_view_get_snapshot(webView_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 completePending, pendingBox(shot));
    // The page handles its requests in order and paints a snapshot as soon as it is
    // asked, so moving it on now cannot reach the picture asked for above.
    if (next && !terminated_) {
        // Requested after the snapshot, so the page handles it second; the next capture's
        // showFrame picks it up.
        aheadCall_ = requestFrame(*next);
        aheadPosition_ = *next;
    }
    awaitAnswer(shot);
    GError* snapshotError = nullptr;
    GdkTexture* texture = webkit_web_view_get_snapshot_finish(webView_, shot->result, &snapshotError);
    if (snapshotError) throwError(snapshotError, terminated_);
    if (!texture) throw Failure(Failure::Case::snapshot);

    image.width = gdk_texture_get_width(texture);
    image.height = gdk_texture_get_height(texture);
    // Rows are packed with no padding, 4 bytes per pixel.
    image.bytesPerRow = image.width * 4;
    if (image.width <= 0 || image.height <= 0) {
        g_object_unref(texture);
        throw Failure(Failure::Case::snapshot);
    }
    // Sized here even when the copy is deferred, so the buffer is ready for whichever thread runs
    // it.
    image.bytes.resize(static_cast<std::size_t>(image.bytesPerRow) * image.height);
    // GTK's default memory layout: premultiplied B, G, R, A on this byte order.
    auto download = [](GdkTexture* from, CapturedImage& into) {
        TexturePixels::copy(from, into.bytes.data(), static_cast<std::size_t>(into.bytesPerRow));
    };
    // Memory textures are copied later by whoever calls takePixels; the shared_ptr keeps the
    // texture referenced until the deferred closure is destroyed. Any other texture is copied now
    // on this thread and released.
    if (GDK_IS_MEMORY_TEXTURE(texture)) {
        // Pixels in memory are read the same from any thread; the copy waits for whoever needs them.
        std::shared_ptr<GdkTexture> held(texture, [](GdkTexture* t) { g_object_unref(t); });
        image.pendingPixels = [held, download](CapturedImage& into) { download(held.get(), into); };
        return;
    }
    download(texture, image);
    g_object_unref(texture);
}

// The view is stopped and hidden only on the first call; the rule store folder is removed on every
// call, with errors ignored.
void WebFrameCapturer::close() {
    if (!closed_) {
        closed_ = true;
        navigationPending_ = false;
        webkit_web_view_stop_loading(webView_);
        gtk_widget_set_visible(window_, FALSE);
    }
    std::error_code ignored;
    std::filesystem::remove_all(ruleStoreDirectory_, ignored);
}

}  // namespace stagora
