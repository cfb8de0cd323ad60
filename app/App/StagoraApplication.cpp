/*
 * Drives the application's life on the GTK main loop. Start-up builds the store and registers the
 * actions, accelerators and Unix signal handlers. The first activation builds the main window and,
 * once it is mapped, starts the store's start-up sequence from an idle callback; later activations
 * run the reopen sequence instead. Every route to quitting goes through requestQuit, which holds
 * the application and hands the store's termination preparation to the coordinator, quitting only
 * on a yes. Shutdown cancels the idle callback and signal sources and frees both windows before
 * the base class runs.
 */
#include "App/StagoraApplication.h"

#include <csignal>

#include <glib-unix.h>

#include "Support/AppLanguage.h"

namespace stagora {

// The constructor is protected, so instances come only through this factory, wrapped in a Glib
// reference.
Glib::RefPtr<StagoraApplication> StagoraApplication::create(StoreFactory makeStore, Gio::Application::Flags flags) {
    return Glib::make_refptr_for_instance<StagoraApplication>(new StagoraApplication(std::move(makeStore), flags));
}

StagoraApplication::StagoraApplication(StoreFactory makeStore, Gio::Application::Flags flags)
    : Gtk::Application(applicationID, flags), makeStore_(std::move(makeStore)) {}

void StagoraApplication::on_startup() {
    Gtk::Application::on_startup();
    // The store is built here, not in the constructor, and every action and handler registered
    // below reads store_, so it must exist first.
    store_ = makeStore_();

    add_action("quit", [this] { requestQuit(); });
    auto home = add_action("home", [this] { store_->setSelection(AppSection::home); });
    add_action("settings", [this] { showSettings(); });
    set_accel_for_action("app.quit", "<Control>q");
    set_accel_for_action("app.home", "<Control><Shift>h");
    set_accel_for_action("app.settings", "<Control>comma");
    // Home means nothing while the wizard is shown.
    auto updateHome = [this, home] { home->set_enabled(store_->firstRunComplete()); };
    // Run once now and again on every store change, so the action's enabled state follows
    // firstRunComplete.
    updateHome();
    store_->changed().connect(updateHome);
    // An update hand-over already prepared the termination and had it confirmed.
    store_->confirmedShutdown().connect([this] { confirmShutdown(); });

    // Each signal becomes a quit request on the main loop; the source IDs are kept so on_shutdown
    // can remove them, since the callback holds a raw pointer to this object.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        signalSources_.push_back(g_unix_signal_add(
            signal,
            [](gpointer data) -> gboolean {
                static_cast<StagoraApplication*>(data)->requestQuit();
                // Returning G_SOURCE_CONTINUE keeps the handler installed, so a later signal asks
                // again; requestQuit absorbs repeats while an answer is pending.
                return G_SOURCE_CONTINUE;
            },
            this));
    }
}

void StagoraApplication::showSettings() {
    // Built once and hidden rather than destroyed on close, so later calls reuse the same window.
    if (!settings_) {
        settings_ = std::make_unique<SettingsView>(store_->interfacePreferences(), store_->preferences());
        settings_->set_hide_on_close(true);
        add_window(*settings_);
    }
    // Placed over the main window, not wherever the display server puts a new window.
    if (window_) settings_->set_transient_for(*window_);
    settings_->present();
}

void StagoraApplication::on_shutdown() {
    // Nothing queued for this application may run after it is gone.
    startUpIdle_.disconnect();
    // Removed before the windows go, since these callbacks call requestQuit on this object.
    for (auto source : signalSources_) g_source_remove(source);
    signalSources_.clear();
    if (settings_) {
        remove_window(*settings_);
        settings_.reset();
    }
    if (window_) {
        remove_window(*window_);
        // window_ is an owning raw pointer, so it is deleted here once GTK has let go of it;
        // nulling it makes every later check see no window.
        delete window_;
        window_ = nullptr;
    }
    Gtk::Application::on_shutdown();
}

void StagoraApplication::on_activate() {
    // A second activation reopens instead of building another main window.
    if (window_) {
        reopen();
        return;
    }
    showMainWindow();
}

void StagoraApplication::showMainWindow() {
    window_ = new MainWindow(store_);
    add_window(*window_);
    // Connected with after set to false, so this handler runs before the default close handler.
    window_->signal_close_request().connect(
        [this]() -> bool {
            // Closing the last window asks to quit; the window stays (hidden) until the answer.
            window_->set_visible(false);
            requestQuit();
            // Returning true stops the default close, so the window survives and can be presented
            // again if the quit is refused.
            return true;
        },
        false);
    // The start-up work begins once the first frame is on screen.
    auto mapped = std::make_shared<sigc::connection>();
    *mapped = window_->signal_map().connect([this, mapped] {
        mapped->disconnect();
        // Deferred once more to an idle callback; the connection is kept so on_shutdown can cancel
        // it if the application ends before it fires.
        startUpIdle_ = Glib::signal_idle().connect([this] {
            startUpTask_ = startUpSequence();
            return false;
        });
    });
    // From here on requestQuit goes through the termination preparation; before this it quits at
    // once.
    windowWired_ = true;
    window_->present();
}

MainTask<void> StagoraApplication::startUpSequence() {
    // A local shared pointer keeps the store alive across every suspension below.
    auto store = store_;
    // First, so that a waiting install script learns at once that this version started.
    store->confirmAppUpdateLaunch();
    // Each step waits for the one before: bootstrap, then the runtime start, then the update
    // launch is finished.
    MainTask<void> bootstrapping = store->bootstrap();
    co_await bootstrapping;
    MainTask<void> reaperStart = store->startRuntimeForReaperAction();
    co_await reaperStart;
    MainTask<void> finishingUpdate = store->finishAppUpdateLaunch();
    co_await finishingUpdate;
}

void StagoraApplication::reopen() {
    [[maybe_unused]] auto task = reopenSequence();
    // If every window is hidden, as after a close whose quit was refused, the main window is shown
    // again.
    if (!hasVisibleWindows() && window_) window_->present();
}

MainTask<void> StagoraApplication::reopenSequence() {
    auto store = store_;
    // Reopening always lands on the home section.
    store->setSelection(AppSection::home);
    MainTask<void> bootstrapping = store->bootstrap();
    co_await bootstrapping;
    MainTask<void> reaperStart = store->startRuntimeForReaperAction();
    co_await reaperStart;
}

bool StagoraApplication::hasVisibleWindows() const {
    for (auto* window : get_windows()) {
        if (window->get_visible()) return true;
    }
    return false;
}

void StagoraApplication::confirmShutdown() {
    // Once set, every request quits at once, skipping the preparation.
    hasConfirmedApplicationShutdown_ = true;
    requestQuit();
}

void StagoraApplication::requestQuit() {
    // A confirmed shutdown, a main window not yet built or a missing store quits directly, with no
    // preparation.
    if (hasConfirmedApplicationShutdown_ || !windowWired_ || !store_) {
        quit();
        return;
    }
    // Repeats from the menu, signals or window close are dropped while an answer is pending.
    if (quitting_) return;
    quitting_ = true;
    // Held while the answer is pending, so that no closed window ends the process meanwhile.
    hold();
    // Only a weak pointer is captured, so the pending preparation does not keep the store alive.
    std::weak_ptr<AppStore> weakStore = store_;
    terminationCoordinator_.requestTermination(
        [this, weakStore]() -> MainTask<bool> {
            // Counted each time the preparation actually runs, not per request, so absorbed
            // requests leave it unchanged.
            ++terminationPreparations_;
            auto store = weakStore.lock();
            // A store that is already gone approves at once through an already finished task.
            if (!store) return [] () -> MainTask<bool> { co_return true; }();
            return store->prepareForApplicationTermination();
        },
        [this](bool mayQuit) {
            // Balances the hold above for both answers.
            release();
            if (mayQuit) {
                quit();
                return;
            }
            // A refusal clears the flag so the next request starts afresh, and re-shows the hidden
            // main window.
            quitting_ = false;
            if (!hasVisibleWindows() && window_) window_->present();
        });
}

}  // namespace stagora
