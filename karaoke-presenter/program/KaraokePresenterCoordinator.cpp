/*
 * Drives one karaoke presenter process. It builds a private WebKit view inside a panel and watches
 * the monitors, the authorisation, occlusion and standard input. It loads the presenter page once
 * the chosen display exists and the request rules are compiled. make() must be used, because
 * build() hands out weak_from_this(). start() wires up the watchers, and run() spins the main loop
 * until terminate(), then cleans up. Every GLib and WebKit callback holds a Weak to the
 * coordinator and does nothing once the coordinator is gone. State lines go out through the
 * emitter; fail() emits one failed line and quits the loop a turn later.
 */
#include "KaraokePresenterCoordinator.h"

#include "KaraokeGLibMainQueue.h"
#include "KaraokeGraphemeText.h"
#include "KaraokePresenterContentRules.h"
#include "KaraokePresenterRuntimeError.h"
#include "KaraokeSystemDisplayCatalog.h"
#include "KaraokeX11ConnectionWatch.h"
#include "KaraokeX11OcclusionWindow.h"

#include <gdk/x11/gdkx.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace stagora {

namespace {

// Name of the user message that carries frame reports; userMessageReceived leaves every other name
// to other handlers.
constexpr const char* frameReportName = "stagora-frame-message";
// Cap on a failed frame's description, cut at grapheme boundaries before the event is fitted to
// its line byte limit.
constexpr std::size_t failedFrameErrorLimit = 2000;
// What the platform says when a load does not finish in time.
constexpr const char* loadTimedOut = "The request timed out.";

}  // namespace

// Construction has two steps because weak_from_this() is empty inside the constructor, and build()
// needs it for every callback.
std::shared_ptr<KaraokePresenterCoordinator> KaraokePresenterCoordinator::make(
    Configuration configuration, const KaraokePresenterAuthorizationFactory& authorization) {
    auto coordinator = std::make_shared<KaraokePresenterCoordinator>(Token{}, std::move(configuration));
    coordinator->build(authorization);
    return coordinator;
}

// output_ and emitter_ are built from configuration_ after it has been moved in, so configuration_
// must be declared before them.
KaraokePresenterCoordinator::KaraokePresenterCoordinator(Token, Configuration configuration)
    : configuration_(std::move(configuration)),
      output_(std::make_shared<KaraokeLineWriter>(configuration_.outputDescriptor)),
      emitter_(configuration_.displayID, [this] {
          // The emitter lives inside the coordinator, so the coordinator exists while it calls.
          terminate();
      }, output_) {}

// cleanup() returns early when it has already run, so after run() this only releases the main
// loop.
KaraokePresenterCoordinator::~KaraokePresenterCoordinator() {
    cleanup();
    if (loop_) g_main_loop_unref(loop_);
}

// Each connection carries its own heap Weak, freed by the closure's destroy notify when the
// handler is disconnected or the instance is finalized.
gulong KaraokePresenterCoordinator::connect(gpointer instance, const char* signal, GCallback callback) {
    return g_signal_connect_data(
        instance, signal, callback, new Weak(weak_from_this()),
        [](gpointer data, GClosure*) { delete static_cast<Weak*>(data); }, GConnectFlags(0));
}

void KaraokePresenterCoordinator::build(const KaraokePresenterAuthorizationFactory& authorization) {
    // A null context means the default main context, the same one the idle, timeout and main-queue
    // sources use.
    loop_ = g_main_loop_new(nullptr, FALSE);
    const Weak weak = weak_from_this();

    // A private engine context: the frame-reporting extension is loaded only here, and its folder
    // joins the content process's sandbox before the first page loads.
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_web_process_extensions_directory(context, configuration_.extensionDirectory.c_str());
    webkit_web_context_add_path_to_sandbox(context, configuration_.extensionDirectory.c_str(), TRUE);
    // Nothing of the page's cookies, storage or cache outlives the process.
    WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webView_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session", session,
                                            "user-content-manager", content, "settings", settings, nullptr));
    // ref_sink makes the coordinator the owner of the view's floating reference; the context,
    // session, content manager and settings are released because the view holds its own
    // references.
    g_object_ref_sink(webView_);
    g_object_unref(context);
    g_object_unref(session);
    g_object_unref(content);
    g_object_unref(settings);
    // An opaque black background shows until the page paints.
    GdkRGBA black{0, 0, 0, 1};
    webkit_web_view_set_background_color(webView_, &black);

    // A display server that goes away ends the presenter the presenter's way: a failed status
    // line, the clean-up, exit code 0. The toolkit would end the process on the spot.
    const auto displayLost = [weak] {
        if (auto self = weak.lock()) self->fail(KaraokePresenterRuntimeError::displayConnectionLost().description());
    };
    GdkDisplay* display = gdk_display_get_default();
    // On a non-X11 display the watch is given no X connection.
    displayConnection_ = std::make_unique<KaraokeX11ConnectionWatch>(
        GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_xdisplay(display) : nullptr, displayLost);

    panel_ = std::make_shared<KaraokePresenterPanel>(webView_);
    displaySource_ = std::make_unique<KaraokeGdkDisplaySource>(display);

    // The on-screen query captures its own copy of the panel pointer, so it does not depend on the
    // coordinator being alive.
    auto panel = panel_;
    occlusionWindow_ = std::make_shared<KaraokeX11OcclusionWindow>(
        [panel] { return panel->isPanelOnScreen(); }, panel_->xWindow(), displayLost);
    // Occlusion states are emitted only while failed_ is false, so this path adds no state line
    // after a failure or after cleanup.
    occlusion_ = KaraokeOcclusionWatcher::create(occlusionWindow_, std::make_shared<KaraokeGLibMainQueue>(),
                                                 [weak](KaraokePresenterState state) {
                                                     auto self = weak.lock();
                                                     if (self && !self->failed_) self->emitter_.emit(state);
                                                 });

    // A grant reruns reconcileDisplay. A revocation sets failed_ without emitting a failed line,
    // stops frames and loading, and quits the loop at once, not one turn later.
    safety_ = authorization(
        [weak] {
            if (auto self = weak.lock()) self->reconcileDisplay();
        },
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->failed_ = true;
            if (self->firstFramePresenter_) self->firstFramePresenter_->stop();
            if (self->webView_) webkit_web_view_stop_loading(self->webView_);
            self->terminate();
        });

    // The first-frame presenter asks three questions: may it show (not failed and authorised), is
    // the display present, and is the page loaded. On a first frame it emits active and rechecks
    // occlusion; on a failure it reports the description.
    firstFramePresenter_ = KaraokeFirstFramePresenter::create(
        panel_, [weak] {
            auto self = weak.lock();
            return self && !self->failed_ && self->authorizationHolds();
        },
        [weak] {
            auto self = weak.lock();
            return self && self->currentDisplay().has_value();
        },
        [weak] {
            auto self = weak.lock();
            return self && self->webContentReady_;
        },
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->emitter_.emit(KaraokePresenterState::active);
            if (self->occlusion_) self->occlusion_->check();
        },
        [weak](const std::string& description, const std::optional<KaraokeRenderedFrame>& frame) {
            auto self = weak.lock();
            if (!self) return;
            // With the panel on screen and a frame at hand, the failure goes out as a frame event
            // with status "failed". Its description is trimmed to the grapheme limit, then fitted
            // to the line limit. Otherwise it becomes an ordinary failure.
            if (self->panel_->isPanelOnScreen() && frame) {
                const auto event = KaraokePresenterProtocolEncoder::fittingError(
                    KaraokePresenterFrameEvent(self->configuration_.displayID, "failed", *frame,
                                               KaraokeGraphemeText::prefix(description, failedFrameErrorLimit)),
                    KaraokePresenterFrameEvent::maximumLineBytes);
                // If the write throws, the presenter ends through fail() with the writer's
                // message.
                try {
                    self->output_->write(event, KaraokePresenterFrameEvent::maximumLineBytes);
                } catch (const std::exception& error) {
                    self->fail(error.what());
                }
                return;
            }
            self->fail(description);
        });

    // Frame URLs are checked against the same navigation policy as decidePolicy. Messages go to
    // the first-frame presenter, and the end callback quits without a failed line.
    frameBridge_ = std::make_unique<KaraokeFrameBridge>(
        configuration_.displayID,
        [policy = configuration_.navigationPolicy](const std::string& url) { return policy.allows(url); },
        [weak](const KaraokeFrameMessage& message) {
            auto self = weak.lock();
            return self && self->firstFramePresenter_ && self->firstFramePresenter_->receive(message);
        },
        [output = output_](const KaraokePresenterFrameEvent& event, std::size_t maximumBytes) {
            output->write(event, maximumBytes);
        },
        [weak] {
            if (auto self = weak.lock()) self->terminate();
        });

    // The page's frame messages arrive through the extension, which tells their frame; no
    // handler of the engine's own is registered, so there is no other way in.
    webViewHandlers_.push_back(connect(webView_, "user-message-received", G_CALLBACK(userMessageReceived)));
    webViewHandlers_.push_back(connect(webView_, "decide-policy", G_CALLBACK(decidePolicy)));
    webViewHandlers_.push_back(connect(webView_, "load-changed", G_CALLBACK(loadChanged)));
    webViewHandlers_.push_back(connect(webView_, "load-failed", G_CALLBACK(loadFailed)));
    webViewHandlers_.push_back(connect(webView_, "web-process-terminated", G_CALLBACK(webProcessTerminated)));
    webViewHandlers_.push_back(connect(webView_, "create", G_CALLBACK(createWindow)));
}

// False once cleanup() has reset safety_, and false while the authorisation has not granted.
bool KaraokePresenterCoordinator::authorizationHolds() const { return safety_ && safety_->isGranted(); }

// The monitor handlers exist before the authorisation can call back. The rules compile
// asynchronously, so this final reconcile can place the panel or emit waitingForDisplay, but it
// cannot start the load yet.
void KaraokePresenterCoordinator::start() {
    watchMonitors();
    if (safety_) safety_->start();
    if (occlusion_) occlusion_->start();
    monitorStandardInput();
    installContentRules();
    reconcileDisplay();
}

void KaraokePresenterCoordinator::run() {
    // terminated_ covers a terminate() that came before the loop ran, since quitting a loop that
    // is not running has no effect.
    if (!terminated_) g_main_loop_run(loop_);
    cleanup();
}

void KaraokePresenterCoordinator::installContentRules() {
    // The rules are derived from the presenter URL; when none can be built, the presenter fails
    // before any load.
    const auto rules = KaraokePresenterContentRules::json(configuration_.presenterURL);
    if (!rules) {
        fail("The karaoke presenter request rules could not be built.");
        return;
    }
    // Compiled rules need a folder on disk: a fresh temporary folder for each process, removed in
    // cleanup().
    gchar* directory = g_dir_make_tmp("stagora-karaoke-rules-XXXXXX", nullptr);
    if (!directory) {
        fail("The karaoke presenter request rules could not be stored.");
        return;
    }
    rulesDirectory_ = directory;
    g_free(directory);
    rulesStore_ = webkit_user_content_filter_store_new(rulesDirectory_.c_str());
    GBytes* source = g_bytes_new(rules->data(), rules->size());
    // The save compiles the rules asynchronously; its callback owns the Weak passed as user data
    // and frees it through unique_ptr on every path.
    webkit_user_content_filter_store_save(
        rulesStore_, KaraokePresenterContentRules::identifier, source, nullptr,
        [](GObject* store, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
            GError* error = nullptr;
            WebKitUserContentFilter* filter =
                webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
            auto self = weak->lock();
            // The coordinator is gone, so the filter and the error are only released.
            if (!self) {
                if (filter) webkit_user_content_filter_unref(filter);
                if (error) g_error_free(error);
                return;
            }
            if (!filter) {
                self->fail(error ? error->message : "The karaoke presenter request rules could not be compiled.");
                if (error) g_error_free(error);
                return;
            }
            // rulesReady_ turns true only after the filter sits on the view's content manager, so
            // no load can start without the rules.
            webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(self->webView_), filter);
            webkit_user_content_filter_unref(filter);
            self->rulesReady_ = true;
            self->reconcileDisplay();
        },
        new Weak(weak_from_this()));
    g_bytes_unref(source);
}

void KaraokePresenterCoordinator::watchMonitors() {
    GListModel* monitors = gdk_display_get_monitors(gdk_display_get_default());
    // The list-model handler is connected once; later calls only rebuild the per-monitor handlers.
    if (!monitorsHandler_) monitorsHandler_ = connect(monitors, "items-changed", G_CALLBACK(monitorsChanged));
    // Old handlers are dropped and their monitor references released, so a removed monitor is not
    // kept alive here.
    for (const auto& [monitor, handler] : monitorHandlers_) {
        g_signal_handler_disconnect(monitor, handler);
        g_object_unref(monitor);
    }
    monitorHandlers_.clear();
    // A monitor that has just appeared learns its connector and geometry a little later; each
    // of those changes is another chance to find the chosen display.
    for (guint i = 0; i < g_list_model_get_n_items(monitors); ++i) {
        // get_item returns a new reference, which monitorHandlers_ keeps until the next rebuild or
        // cleanup().
        auto* monitor = G_OBJECT(g_list_model_get_item(monitors, i));
        monitorHandlers_.emplace_back(monitor, connect(monitor, "notify", G_CALLBACK(monitorNotified)));
    }
}

void KaraokePresenterCoordinator::monitorsChanged(GListModel*, guint, guint, guint, gpointer data) {
    auto self = static_cast<Weak*>(data)->lock();
    // After cleanup() no handlers or idle sources are created.
    if (!self || self->cleanedUp_) return;
    self->watchMonitors();
    self->scheduleReconcile();
}

void KaraokePresenterCoordinator::monitorNotified(GObject*, GParamSpec*, gpointer data) {
    if (auto self = static_cast<Weak*>(data)->lock()) self->scheduleReconcile();
}

void KaraokePresenterCoordinator::scheduleReconcile() {
    // At most one idle reconcile is pending; for example, a hot-plug that raises items-changed and
    // then three notify signals leads to a single reconcileDisplay.
    if (reconcileSource_ || cleanedUp_) return;
    // One look at the displays after a burst of changes.
    reconcileSource_ = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            if (auto self = static_cast<Weak*>(data)->lock()) {
                // Cleared before reconciling, so a change raised during reconcileDisplay can
                // schedule another pass.
                self->reconcileSource_ = 0;
                self->reconcileDisplay();
            }
            return G_SOURCE_REMOVE;
        },
        new Weak(weak_from_this()), [](gpointer data) { delete static_cast<Weak*>(data); });
}

std::optional<KaraokeSystemDisplay> KaraokePresenterCoordinator::currentDisplay() {
    // Each call enumerates the monitors afresh and returns nullopt when no display has the
    // configured identifier.
    return KaraokeSystemDisplayCatalog::selected(configuration_.displayID,
                                                 KaraokeSystemDisplayCatalog::current(*displaySource_));
}

void KaraokePresenterCoordinator::reconcileDisplay() {
    if (failed_) return;
    const auto display = currentDisplay();
    if (display) {
        // The handle is the GdkMonitor itself. The panel and the viewport use its logical
        // geometry, not the scaled pixel values in KaraokeScreen.
        auto* monitor = static_cast<GdkMonitor*>(display->screen.handle.get());
        GdkRectangle geometry{};
        if (monitor) gdk_monitor_get_geometry(monitor, &geometry);
        panel_->setMonitor(monitor);
        firstFramePresenter_->setViewport(KaraokeViewportRect{static_cast<double>(geometry.x),
                                                              static_cast<double>(geometry.y),
                                                              static_cast<double>(geometry.width),
                                                              static_cast<double>(geometry.height)});
        // The load needs both a present display and compiled rules; whichever of the two arrives
        // second starts it.
        if (!navigationStarted_ && rulesReady_) startLoad();
    } else if (authorizationHolds()) {
        emitter_.emit(KaraokePresenterState::waitingForDisplay);
    }
    // Runs with or without a display, so the first-frame presenter sees every change of state.
    firstFramePresenter_->reconcile();
}

void KaraokePresenterCoordinator::startLoad() {
    // The one load of the page in this process; a display that comes back later does not reload.
    navigationStarted_ = true;
    // Unless LOAD_FINISHED removes this timer first, it fails the presenter with the platform's
    // timeout text and stops loading.
    loadTimer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(configuration_.loadTimeout.count()),
        [](gpointer data) -> gboolean {
            if (auto self = static_cast<Weak*>(data)->lock()) {
                self->loadTimer_ = 0;
                if (!self->webContentReady_) {
                    self->fail(loadTimedOut);
                    if (self->webView_) webkit_web_view_stop_loading(self->webView_);
                }
            }
            return G_SOURCE_REMOVE;
        },
        new Weak(weak_from_this()), [](gpointer data) { delete static_cast<Weak*>(data); });
    webkit_web_view_load_uri(webView_, configuration_.presenterURL.c_str());
}

gboolean KaraokePresenterCoordinator::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                                   WebKitPolicyDecisionType type, gpointer data) {
    // Decisions that arrive after the coordinator is gone are refused.
    auto self = static_cast<Weak*>(data)->lock();
    if (!self) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    const auto& policy = self->configuration_.navigationPolicy;
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // Loads inside sub-frames are refused by the request rules as well, whatever their address.
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        // A navigation with no URI, or with one the policy rejects, is ignored.
        if (uri && policy.allows(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
        const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
        // Only the main frame's main resource is accepted, and only when its URI passes the
        // policy.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision) || !uri ||
            !policy.allows(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        const guint status = webkit_uri_response_get_status_code(response);
        // Status 0, meaning no HTTP status, passes; a status outside 200–299, such as 404, refuses
        // the response and fails with that status.
        if (status != 0 && (status < 200 || status > 299)) {
            webkit_policy_decision_ignore(decision);
            self->fail(KaraokePresenterRuntimeError::httpStatus(static_cast<int>(status)).description());
            return TRUE;
        }
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    default:
        // A new window: nothing opens.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
}

void KaraokePresenterCoordinator::loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto self = static_cast<Weak*>(data)->lock();
    if (!self) return;
    // A new load marks the content as not ready until LOAD_FINISHED, and the first-frame presenter
    // re-evaluates.
    if (event == WEBKIT_LOAD_STARTED) {
        self->webContentReady_ = false;
        self->firstFramePresenter_->reconcile();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        // Cancelling the timer keeps it from failing a page that has loaded.
        if (self->loadTimer_) {
            g_source_remove(self->loadTimer_);
            self->loadTimer_ = 0;
        }
        self->webContentReady_ = true;
        self->reconcileDisplay();
    }
}

gboolean KaraokePresenterCoordinator::loadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                                 gpointer data) {
    if (auto self = static_cast<Weak*>(data)->lock()) {
        // fail() reports only the first failure, so this description is dropped if, say, an HTTP
        // status failure came first.
        self->fail(error && error->message ? error->message : "The karaoke presenter page failed to load.");
    }
    // No error page: the panel shows nothing but the presenter page.
    return TRUE;
}

void KaraokePresenterCoordinator::webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                                       gpointer data) {
    if (auto self = static_cast<Weak*>(data)->lock()) {
        // A content process that drew on the display ends with it; the display is the cause to report.
        const bool displayGone = self->displayConnection_ && !self->displayConnection_->confirmAlive();
        self->fail(displayGone ? KaraokePresenterRuntimeError::displayConnectionLost().description()
                               : KaraokePresenterRuntimeError::webContentProcessExited().description());
    }
}

GtkWidget* KaraokePresenterCoordinator::createWindow(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    // Returning null refuses every window the page asks for.
    return nullptr;
}

gboolean KaraokePresenterCoordinator::userMessageReceived(WebKitWebView*, WebKitUserMessage* message,
                                                          gpointer data) {
    // FALSE leaves other message names to other handlers; a frame report is claimed even when the
    // coordinator is gone.
    if (g_strcmp0(webkit_user_message_get_name(message), frameReportName) != 0) return FALSE;
    if (auto self = static_cast<Weak*>(data)->lock()) self->receiveFrameReport(message);
    return TRUE;
}

void KaraokePresenterCoordinator::receiveFrameReport(WebKitUserMessage* message) {
    if (!frameBridge_) return;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    // Parameters must be exactly (bbsbs): main-frame flag, URL flag, URL, body flag, body.
    // Anything else is dropped without a report.
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bbsbs)"))) return;
    gboolean isMainFrame = FALSE;
    gboolean hasURL = FALSE;
    gboolean hasBody = FALSE;
    const gchar* url = nullptr;
    const gchar* body = nullptr;
    // &s borrows the strings from the variant; they are copied into script before this function
    // returns.
    g_variant_get(parameters, "(bb&sb&s)", &isMainFrame, &hasURL, &url, &hasBody, &body);
    KaraokeScriptMessage script;
    script.handlerName = KaraokeFrameBridge::handlerName;
    script.isMainFrame = isMainFrame;
    if (hasURL) script.frameURL = url;
    // Parsing does not throw; invalid JSON yields a discarded value, which the next line turns
    // into null.
    if (hasBody) script.body = nlohmann::json::parse(body, nullptr, false);
    if (script.body.is_discarded()) script.body = nullptr;
    frameBridge_->didReceive(script);
}

void KaraokePresenterCoordinator::fail(const std::string& description) {
    // Only the first failure emits a line and schedules termination.
    if (failed_) return;
    failed_ = true;
    if (firstFramePresenter_) firstFramePresenter_->stop();
    emitter_.emit(KaraokePresenterState::failed, description);
    // One turn later, so that the failure line is out first.
    terminateSoon();
}

void KaraokePresenterCoordinator::terminate() {
    // The flag records the request for run() even when the loop is not running yet.
    terminated_ = true;
    if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
}

void KaraokePresenterCoordinator::terminateSoon() {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            if (auto self = static_cast<Weak*>(data)->lock()) self->terminate();
            return G_SOURCE_REMOVE;
        },
        new Weak(weak_from_this()), [](gpointer data) { delete static_cast<Weak*>(data); });
}

void KaraokePresenterCoordinator::monitorStandardInput() {
    // The destroy notify of the invoked source owns this Weak; the thread only passes it on.
    auto* weak = new Weak(weak_from_this());
    // What the runtime writes has no meaning; only the end of the input does.
    std::thread([weak] {
        char buffer[4096];
        for (;;) {
            // Input is read and discarded; end of file, or any error other than EINTR, counts as
            // the runtime having gone.
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        // With a null context this targets the default context, so terminate() runs on the main
        // loop's thread, not the reader thread.
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                if (auto self = static_cast<Weak*>(data)->lock()) self->terminate();
                return G_SOURCE_REMOVE;
            },
            weak, [](gpointer data) { delete static_cast<Weak*>(data); });
    }).detach();
}

void KaraokePresenterCoordinator::cleanup() {
    // Runs once, from run() or the destructor. Setting failed_ makes later callbacks emit nothing
    // and makes reconcileDisplay return early.
    if (cleanedUp_) return;
    cleanedUp_ = true;
    failed_ = true;
    if (occlusion_) occlusion_->stop();
    if (firstFramePresenter_) firstFramePresenter_->stop();
    if (safety_) {
        // The authorisation is reset after its cleanup, so authorizationHolds is false from here
        // on.
        safety_->cleanup();
        safety_.reset();
    }
    if (monitorsHandler_) {
        // Disconnects from the default display's monitor list, the same model watchMonitors
        // connected to.
        g_signal_handler_disconnect(gdk_display_get_monitors(gdk_display_get_default()), monitorsHandler_);
        monitorsHandler_ = 0;
    }
    for (const auto& [monitor, handler] : monitorHandlers_) {
        g_signal_handler_disconnect(monitor, handler);
        g_object_unref(monitor);
    }
    monitorHandlers_.clear();
    // Pending sources are removed so their callbacks do not run after cleanup; their destroy
    // notifies free each Weak.
    if (reconcileSource_) {
        g_source_remove(reconcileSource_);
        reconcileSource_ = 0;
    }
    if (loadTimer_) {
        g_source_remove(loadTimer_);
        loadTimer_ = 0;
    }
    if (webView_) {
        webkit_web_view_stop_loading(webView_);
        // Disconnecting frees each handler's Weak through its closure notify.
        for (const gulong handler : webViewHandlers_) g_signal_handler_disconnect(webView_, handler);
        webViewHandlers_.clear();
    }
    // From here on, receiveFrameReport returns early.
    frameBridge_.reset();
    if (panel_) panel_->close();
    if (rulesStore_) {
        g_object_unref(rulesStore_);
        rulesStore_ = nullptr;
    }
    if (!rulesDirectory_.empty()) {
        std::error_code ignored;
        // The error_code overload does not throw; a folder that cannot be removed is left as it
        // is.
        std::filesystem::remove_all(rulesDirectory_, ignored);
        rulesDirectory_.clear();
    }
}

}  // namespace stagora
