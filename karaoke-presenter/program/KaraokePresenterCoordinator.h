#pragma once

#include "KaraokeFirstFramePresenter.h"
#include "KaraokeFrameBridge.h"
#include "KaraokeGdkDisplaySource.h"
#include "KaraokeLineWriter.h"
#include "KaraokeOcclusionWatcher.h"
#include "KaraokePresenterAuthorization.h"
#include "KaraokePresenterNavigationPolicy.h"
#include "KaraokePresenterPanel.h"
#include "KaraokePresenterStatus.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace stagora {

class KaraokeX11ConnectionWatch;
class KaraokeX11OcclusionWindow;

// Runs the `present` command: builds the panel and its web view, wires the first-frame
// presenter, the frame bridge, the occlusion watcher, the safety authorisation and the status
// lines to one another, follows monitor changes, answers the web view's navigation and window
// requests, fails once with a status line and tears everything down when the presenter ends.
// Everything happens on the main thread; every callback holds the coordinator weakly.
class KaraokePresenterCoordinator : public std::enable_shared_from_this<KaraokePresenterCoordinator> {
public:
    struct Configuration {
        std::string displayID;
        std::string presenterURL;
        KaraokePresenterNavigationPolicy navigationPolicy;
        // Folder of the web content process extension that reports the frame of each message.
        std::string extensionDirectory;
        std::chrono::milliseconds loadTimeout{60000};
        // Where the status and frame lines go: the program's standard output.
        int outputDescriptor = 1;
    };

    // Throws when the safety authorisation cannot be set up.
    static std::shared_ptr<KaraokePresenterCoordinator> make(Configuration configuration,
                                                             const KaraokePresenterAuthorizationFactory& authorization);
    ~KaraokePresenterCoordinator();

    void start();
    // Runs the main loop until the presenter ends, then cleans up.
    void run();

private:
    struct Token {};

public:
    KaraokePresenterCoordinator(Token, Configuration configuration);

private:
    using Weak = std::weak_ptr<KaraokePresenterCoordinator>;

    void build(const KaraokePresenterAuthorizationFactory& authorization);
    gulong connect(gpointer instance, const char* signal, GCallback callback);
    void installContentRules();
    void watchMonitors();
    void scheduleReconcile();
    void reconcileDisplay();
    std::optional<KaraokeSystemDisplay> currentDisplay();
    bool authorizationHolds() const;
    void startLoad();
    void fail(const std::string& description);
    void terminate();
    void terminateSoon();
    void cleanup();
    void monitorStandardInput();
    void receiveFrameReport(WebKitUserMessage* message);

    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer data);
    static void loadChanged(WebKitWebView*, WebKitLoadEvent, gpointer data);
    static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data);
    static void webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);
    static GtkWidget* createWindow(WebKitWebView*, WebKitNavigationAction*, gpointer data);
    static gboolean userMessageReceived(WebKitWebView*, WebKitUserMessage*, gpointer data);
    static void monitorsChanged(GListModel*, guint, guint, guint, gpointer data);
    static void monitorNotified(GObject*, GParamSpec*, gpointer data);

    Configuration configuration_;
    // Status and frame lines share one standard output, and so the rule about fragments.
    std::shared_ptr<KaraokeLineWriter> output_;
    KaraokeStatusEmitter emitter_;
    std::unique_ptr<KaraokeX11ConnectionWatch> displayConnection_;
    WebKitWebView* webView_ = nullptr;
    std::shared_ptr<KaraokePresenterPanel> panel_;
    std::unique_ptr<KaraokeGdkDisplaySource> displaySource_;
    std::unique_ptr<KaraokePresenterAuthorization> safety_;
    std::shared_ptr<KaraokeX11OcclusionWindow> occlusionWindow_;
    std::shared_ptr<KaraokeOcclusionWatcher> occlusion_;
    std::shared_ptr<KaraokeFirstFramePresenter> firstFramePresenter_;
    std::unique_ptr<KaraokeFrameBridge> frameBridge_;
    std::vector<gulong> webViewHandlers_;
    gulong monitorsHandler_ = 0;
    std::vector<std::pair<GObject*, gulong>> monitorHandlers_;
    guint reconcileSource_ = 0;
    guint loadTimer_ = 0;
    std::string rulesDirectory_;
    WebKitUserContentFilterStore* rulesStore_ = nullptr;
    bool rulesReady_ = false;
    bool webContentReady_ = false;
    bool navigationStarted_ = false;
    bool failed_ = false;
    bool terminated_ = false;
    bool cleanedUp_ = false;
    GMainLoop* loop_ = nullptr;
};

}  // namespace stagora
