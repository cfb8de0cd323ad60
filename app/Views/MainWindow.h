#pragma once

#include <memory>

#include <gtkmm.h>

#include "Stores/AppStore.h"
#include "Views/FirstRunView.h"
#include "Views/InstallationView.h"
#include "Views/InterfaceLauncherView.h"
#include "Views/PreferencesView.h"
#include "Views/SidebarView.h"
#include "Views/StoreAlert.h"

namespace stagora {

// The main window: the first-run wizard until the first run is complete, then a sidebar with
// the section screens beside it, the runtime's Start/Stop control in the header bar and the
// store's error alert. It keeps no state of its own; a language change rebuilds its content.
class MainWindow : public Gtk::ApplicationWindow {
public:
    static constexpr int defaultWidth = 860;
    static constexpr int defaultHeight = 620;
    static constexpr int minimumWidth = 760;
    static constexpr int minimumHeight = 560;

    explicit MainWindow(std::shared_ptr<AppStore> store);
    ~MainWindow() override;

    // Builds the content again in the current interface language, on the same section.
    void rebuild();

    // Widgets that tests and the shell reach.
    Gtk::Button& runtimeButton() { return runtimeButton_; }
    Gtk::Spinner& runtimeSpinner() { return runtimeSpinner_; }
    Gtk::MenuButton& menuButton() { return menuButton_; }
    SidebarView* sidebar() { return sidebar_; }
    Gtk::Stack* detail() { return detail_; }
    FirstRunView* firstRunView() { return firstRun_; }
    PreferencesView* preferencesView() { return preferencesView_; }
    InstallationView* installationView() { return installationView_; }
    Gtk::MessageDialog* alert() { return alert_.dialog(); }
    InterfaceLauncherView* homeView() { return home_; }
    // The slot of a section's screen, which that screen's view fills.
    Gtk::Box* sectionSlot(AppSection section);

private:
    void update();
    // Builds the screen of `section` in its slot unless it is there already.
    void buildSection(AppSection section);
    void updateRuntimeButton();
    void updateAlert();
    void runtimeButtonClicked();
    // Stop stands in the header while the runtime runs and while the supervisor restarts it.
    bool offersStop() const;

    std::shared_ptr<AppStore> store_;
    sigc::connection storeConnection_;
    sigc::connection preferencesConnection_;
    sigc::connection activeConnection_;
    AppLanguage builtLanguage_ = AppLanguage::current();
    RuntimeState lastRuntimeState_ = RuntimeState::stopped();
    Gtk::HeaderBar header_;
    Gtk::Button runtimeButton_;
    Gtk::Image runtimeIcon_;
    // Turns only while the runtime is starting or stopping; hidden and still otherwise.
    Gtk::Spinner runtimeSpinner_;
    Gtk::Label runtimeLabel_;
    Gtk::MenuButton menuButton_;
    Gtk::Box root_{Gtk::Orientation::VERTICAL};
    bool showsWizard_ = false;
    FirstRunView* firstRun_ = nullptr;
    SidebarView* sidebar_ = nullptr;
    PreferencesView* preferencesView_ = nullptr;
    InstallationView* installationView_ = nullptr;
    InterfaceLauncherView* home_ = nullptr;
    Gtk::Stack* detail_ = nullptr;
    std::map<AppSection, Gtk::Box*> slots_;
    sigc::connection remainingSections_;
    sigc::connection sectionsOnMap_;
    StoreAlert alert_;
};

}  // namespace stagora
