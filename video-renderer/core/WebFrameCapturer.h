#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>

#include "CapturedImage.h"
#include "VideoRenderJob.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;

namespace stagora {

// How long the capturer waits for the page: the main navigation, the render
// interface to appear, and the pause between two looks for it.
struct WebFrameCapturerTiming {
    std::chrono::milliseconds navigationTimeout{30000};
    std::chrono::milliseconds readyDeadline{30000};
    std::chrono::milliseconds pollInterval{50};
    // Longest wait for one answer of the page (ready(), setFrame(), a snapshot), so
    // that a page that never answers ends the render instead of stalling it.
    std::chrono::milliseconds pageAnswerTimeout{300000};
};

// Loads the export render page off screen, confined to its own origin, waits for
// its render interface and captures one song position at a time. Everything runs
// on the main thread; the waits serve the main loop while they wait.
class WebFrameCapturer {
public:
    using Timing = WebFrameCapturerTiming;

    class Failure : public std::runtime_error {
    public:
        enum class Case { navigation, pageUnavailable, snapshot, contentProcessTerminated, pageTimedOut };
        Failure(Case c, const std::string& detail = {});
        Case failureCase() const { return case_; }

    private:
        Case case_;
    };

    // An error reported by the web engine or the file system, passed through with its own text.
    class PlatformError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // temporaryFolder is where the rule store folder is made (the user's temporary folder by default).
    explicit WebFrameCapturer(const VideoRenderJob& job, Timing timing = {},
                              std::filesystem::path temporaryFolder = {});
    ~WebFrameCapturer();
    WebFrameCapturer(const WebFrameCapturer&) = delete;
    WebFrameCapturer& operator=(const WebFrameCapturer&) = delete;

    void load();
    CapturedImage capture(double position);
    // The same, into image, whose memory is reused when it already has the snapshot's
    // size; the pixels may be left pending (CapturedImage::takePixels). With a next
    // position, the page is asked to show it as soon as the snapshot has been asked
    // for, so that the page works on the next frame while this one travels back; a
    // capture of that position then only waits for the answer.
    void capture(double position, CapturedImage& image, std::optional<double> next = std::nullopt);
    void close();

    static std::string tokenScript(const VideoRenderJob& job);
    static std::string ruleList(const VideoRenderJob& job);
    // The canonical origin of an address: lower-case scheme and host, default port left out.
    static std::string origin(const std::string& url);
    // Whether a navigation to uri stays on the page's origin (or is about:blank).
    static bool allowsNavigation(const std::string& allowedOrigin, const char* uri);

    const std::filesystem::path& ruleStoreDirectory() const { return ruleStoreDirectory_; }
    WebKitWebView* webView() const { return webView_; }

private:
    struct Signals;
    void onLoadFinished();
    void onLoadFailed(const std::string& message);
    void onTerminated();
    // Serves the main loop until the call has answered; throws pageTimedOut after pageAnswerTimeout.
    void awaitAnswer(const std::shared_ptr<struct PendingCall>& call);
    // Asks the page to show a position; the answer is awaited by showFrame.
    std::shared_ptr<struct PendingCall> requestFrame(double position);
    // Waits until the page shows the position: the request made ahead for it, or a new one.
    void showFrame(double position);

    VideoRenderJob job_;
    Timing timing_;
    std::string origin_;
    std::filesystem::path ruleStoreDirectory_;
    GtkWidget* window_ = nullptr;
    int viewWidth_ = 0;
    int viewHeight_ = 0;
    WebKitWebView* webView_ = nullptr;
    bool navigationPending_ = false;
    std::unique_ptr<std::exception_ptr> navigationResult_;
    bool terminated_ = false;
    bool closed_ = false;
    // A setFrame asked for ahead of its capture, and its position.
    std::shared_ptr<struct PendingCall> aheadCall_;
    double aheadPosition_ = 0;
};

}  // namespace stagora
