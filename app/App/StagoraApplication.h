#pragma once

#include <functional>
#include <memory>

#include <gtkmm.h>

#include "App/ApplicationTerminationCoordinator.h"
#include "Stores/AppStore.h"
#include "Views/MainWindow.h"

namespace stagora {

// The application object: one store for the process, one main window, the menu actions, and
// the road every quit takes (menu, Ctrl+Q, closing the last window, SIGTERM/SIGINT/SIGHUP, the
// exported D-Bus actions): the store's termination preparation, and a quit only when it allows.
// A second launch reaches the running instance as an activation, which runs the reopen handler.
class StagoraApplication : public Gtk::Application {
public:
    static constexpr const char* applicationID = "com.stagora.app";

    using StoreFactory = std::function<std::shared_ptr<AppStore>()>;

    static Glib::RefPtr<StagoraApplication> create(StoreFactory makeStore,
                                                   Gio::Application::Flags flags = Gio::Application::Flags::NONE);

    std::shared_ptr<AppStore> store() const { return store_; }
    MainWindow* mainWindow() const { return window_; }
    SettingsView* settingsWindow() const { return settings_.get(); }

    // Asks to quit; the answer may come later.
    void requestQuit();
    // The in-process notice that the shutdown was already confirmed (an update handed over):
    // the application quits without preparing again.
    void confirmShutdown();
    // How many times the termination preparation ran; for the shell's own checks.
    int terminationPreparations() const { return terminationPreparations_; }

protected:
    explicit StagoraApplication(StoreFactory makeStore, Gio::Application::Flags flags);
    void on_startup() override;
    void on_activate() override;
    void on_shutdown() override;

private:
    void showMainWindow();
    void reopen();
    MainTask<void> startUpSequence();
    MainTask<void> reopenSequence();
    bool hasVisibleWindows() const;

    StoreFactory makeStore_;
    std::shared_ptr<AppStore> store_;
    MainWindow* window_ = nullptr;
    std::unique_ptr<SettingsView> settings_;
    void showSettings();
    bool windowWired_ = false;
    bool hasConfirmedApplicationShutdown_ = false;
    bool quitting_ = false;
    int terminationPreparations_ = 0;
    ApplicationTerminationCoordinator terminationCoordinator_;
    std::vector<guint> signalSources_;
    MainTask<void> startUpTask_;
    sigc::connection startUpIdle_;
};

}  // namespace stagora
