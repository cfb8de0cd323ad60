#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtkmm.h>

#include "Models/InstalledModule.h"
#include "Stores/AppStore.h"
#include "Reaper/ReaperSetupService.h"
#include "Views/AppUpdateSection.h"
#include "Views/FileRevealer.h"
#include "Views/NoticeLine.h"

namespace stagora {

class InterfaceLauncherView;

// One row of the home screen's module list: icon, title, status, summary, a blocked reason,
// the trailing Remove…/Install button and a context menu that reveals the first location.
// Every child widget is managed and goes with its parent, whatever order GTK takes them down in.
class ModuleRow : public Gtk::Box {
public:
    ModuleRow(InstalledModule module, InterfaceLauncherView& home);

    const InstalledModule& module() const { return module_; }
    // The trailing button; none for rows that offer no action.
    Gtk::Button* actionButton() { return action_; }
    Gtk::Label& statusLabel() { return status_; }
    Gtk::Label* reasonLabel() { return reason_; }
    Gtk::Image& icon() { return icon_; }
    // The button that opens the row's menu; present only when the menu has an item.
    Gtk::MenuButton* moreButton() { return moreButton_; }
    // Whether the context menu holds the reveal item.
    bool offersReveal() const;
    void reveal();

private:
    void actionClicked();

    InstalledModule module_;
    InterfaceLauncherView& home_;
    Gtk::Image& icon_ = *Gtk::make_managed<Gtk::Image>();
    Gtk::Label& title_ = *Gtk::make_managed<Gtk::Label>();
    Gtk::Label& status_ = *Gtk::make_managed<Gtk::Label>();
    Gtk::Label& summary_ = *Gtk::make_managed<Gtk::Label>();
    Gtk::Label* reason_ = nullptr;
    Gtk::Button* action_ = nullptr;
    Gtk::MenuButton* moreButton_ = nullptr;
    // Parented to the row, which takes it down with itself.
    Gtk::PopoverMenu* menu_ = nullptr;
};

// The home screen: whether the runtime runs and the Open interface button, the module list with
// its actions, the running download and the store's notice.
class InterfaceLauncherView : public Gtk::Box {
public:
    // The store's install actions for the rows' Install buttons. An action left empty leaves its
    // button insensitive.
    struct InstallActions {
        std::function<void(OptionalModuleID)> installOptionalModule;
        std::function<void()> installComponents;
        std::function<void()> installCuesPlugin;
        std::function<void()> installLooperPlugin;
    };
    struct Options {
        InstallActions install{};
        // How REAPER is found; the process table by default. The repeated looks run on the
        // store's pool, off the main thread.
        std::function<bool()> reaperRunning = [] { return ReaperSetupService::isReaperRunning(); };
        // There is no notice of applications starting or ending here, so REAPER is looked for
        // again at this interval while the screen is shown.
        std::chrono::milliseconds reaperCheckInterval = std::chrono::seconds(2);
        FileRevealer::OpenFolder openFolder = FileRevealer::defaultFolderOpener();
    };

    InterfaceLauncherView(std::shared_ptr<AppStore> store, Options options);
    explicit InterfaceLauncherView(std::shared_ptr<AppStore> store);
    ~InterfaceLauncherView() override;

    AppStore& store() { return *store_; }
    // Lets go of the store, the timers and the dialog before the screen is taken down; GTK may
    // keep the widget itself alive for a while after its parent let it go.
    void detach();
    const Options& options() const { return options_; }
    bool reaperRunning() const { return reaperRunning_; }
    const std::optional<InstalledModule>& pendingRemoval() const { return pendingRemoval_; }
    void requestRemoval(const InstalledModule& module);

    // Widgets that tests reach.
    Gtk::Image& runtimeIcon() { return runtimeIcon_; }
    Gtk::Label& statusLabel() { return statusLabel_; }
    Gtk::Button& openButton() { return openButton_; }
    std::vector<ModuleRow*> rows();
    Gtk::ProgressBar& progressBar() { return progress_; }
    Gtk::Label& progressLabel() { return progressLabel_; }
    Gtk::Button& cancelDownloadButton() { return cancelDownload_; }
    bool isPulsing() const { return pulse_.connected(); }
    // The store's notice of an action taken on this screen.
    Gtk::Box& noticeSection() { return noticeLine_; }
    Gtk::Label& noticeLabel() { return noticeLine_.label(); }
    // Present only when the store has an updater.
    AppUpdateSection* updateSection() { return updateSection_; }
    // Holds the whole screen; scrolls when the rows do not fit.
    Gtk::ScrolledWindow& scroller() { return *scroller_; }
    Gtk::MessageDialog* removalDialog() { return dialog_.get(); }
    // The re-reading of the installation started when the screen was last shown.
    const std::optional<MainTask<void>>& refreshTask() const { return refreshTask_; }
    // Whether the store counts as occupied for module actions.
    bool isOccupied() const;

private:
    void update();
    void updateRuntime();
    void rebuildRows();
    void updateProgress();
    void checkReaper();
    void showReaperRunning(bool running);
    void shown();
    void hidden();
    void presentRemovalDialog();
    void dismissRemovalDialog();

    std::shared_ptr<AppStore> store_;
    Options options_;
    bool detached_ = false;
    bool reaperRunning_ = false;
    bool isCheckingReaper_ = false;
    // Answers from the pool find the screen through it; gone once the screen is let go.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::optional<InstalledModule> pendingRemoval_;
    sigc::connection storeConnection_;
    sigc::connection reaperCheck_;
    sigc::connection pulse_;
    std::optional<MainTask<void>> refreshTask_;

    Gtk::Box& runtimeRow_ = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 14);
    Gtk::Image& runtimeIcon_ = *Gtk::make_managed<Gtk::Image>();
    Gtk::Label& statusLabel_ = *Gtk::make_managed<Gtk::Label>();
    Gtk::Button& openButton_ = *Gtk::make_managed<Gtk::Button>();
    Gtk::Box& modulesList_ = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    std::vector<InstalledModule> shownModules_;
    Gtk::Box& progressSection_ = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    Gtk::ProgressBar& progress_ = *Gtk::make_managed<Gtk::ProgressBar>();
    Gtk::Label& progressLabel_ = *Gtk::make_managed<Gtk::Label>();
    Gtk::Button& cancelDownload_ = *Gtk::make_managed<Gtk::Button>();
    NoticeLine& noticeLine_ = *Gtk::make_managed<NoticeLine>();
    std::unique_ptr<Gtk::MessageDialog> dialog_;
    AppUpdateSection* updateSection_ = nullptr;
    Gtk::ScrolledWindow* scroller_ = nullptr;
};

// The icon-theme name that stands for a module's symbol name.
std::string themeIconName(const std::string& systemImage);

}  // namespace stagora
