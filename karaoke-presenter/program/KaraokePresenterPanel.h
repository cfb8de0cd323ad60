#pragma once

#include "KaraokePresenterSurface.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

namespace stagora {

// The presenter window on X11: undecorated, full screen on one monitor, above other windows, out
// of the task bar and pager, never taking keyboard focus and letting pointer input pass through.
// It holds the web view and, above it, the cover image of the prepared first frame.
//
// Off screen the window is kept iconic rather than withdrawn: the web engine lays out and
// captures a page only in a window that has been presented, and an iconic window is presented
// without ever being mapped on screen. So the page gets the monitor's size and can be captured
// before anything of it is shown.
class KaraokePresenterPanel : public KaraokePresenterSurface {
public:
    explicit KaraokePresenterPanel(WebKitWebView* webView);
    ~KaraokePresenterPanel() override;
    KaraokePresenterPanel(const KaraokePresenterPanel&) = delete;
    KaraokePresenterPanel& operator=(const KaraokePresenterPanel&) = delete;

    // The monitor the panel covers; set before the frame.
    void setMonitor(GdkMonitor* monitor);
    GtkWindow* window() const { return window_; }
    // The X window of the panel, 0 before it exists.
    unsigned long xWindow() const;
    // Takes the panel off screen for good and lets go of the web view.
    void close();

    void installContent() override;
    bool isPanelOnScreen() const override { return onScreen_; }
    void orderPanelOut() override;
    void orderPanelFrontRegardless() override;
    void setPanelFrame(const KaraokeViewportRect& frame) override;
    void showCover(std::shared_ptr<const KaraokeSnapshotImage> image) override;
    void hideCover() override;
    void takeSnapshot(SnapshotCompletion completion) override;
    void evaluateScript(const std::string& script, ScriptCompletion completion) override;

private:
    void applyWindowManagerHints();
    void applyPassThroughInput();
    void keepAbove();

    GtkWindow* window_ = nullptr;
    GtkWidget* overlay_ = nullptr;
    GtkWidget* cover_ = nullptr;
    WebKitWebView* webView_ = nullptr;
    GdkMonitor* monitor_ = nullptr;
    GdkMonitor* placedMonitor_ = nullptr;  // the monitor the current placement was made for
    KaraokeViewportRect frame_;
    bool presented_ = false;
    bool onScreen_ = false;
    bool closed_ = false;
};

}  // namespace stagora
