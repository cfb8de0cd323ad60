#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtkmm.h>

#include "Stores/AppStore.h"
#include "Views/FolderPicker.h"
#include "Views/NoticeLine.h"
#include "Views/ReaperToolbarPicker.h"
#include "Views/StateTransferButtons.h"

namespace stagora {

// The component rows and the REAPER set-up status that the installation screen and the wizard
// show, redrawn only when the store's values change.
struct InstallationStatusBoxes {
    Gtk::Box componentRows{Gtk::Orientation::VERTICAL, 10};
    Gtk::Box setupStatus{Gtk::Orientation::VERTICAL};
    void update(const AppStore& store);

private:
    std::optional<std::vector<ComponentInstallationResult>> shownResults_;
    std::optional<std::optional<ReaperSetupReport>> shownReport_;
};

// The Installation section: the shipped components and the REAPER set-up with their actions,
// the optional modules, the data transfer with its last report, and the folders in use. All
// logic is the store's.
class InstallationView : public Gtk::ScrolledWindow {
public:
    InstallationView(std::shared_ptr<AppStore> store, std::shared_ptr<FolderPicker> picker = FolderPicker::native());
    ~InstallationView() override;

    // The outcome text of one transferred document.
    static std::string transferLabel(const CurrentStateTransferState& state);
    // A rejection or failure reason of the transfer in the window's language.
    static std::string transferReason(const std::string& reason);

    std::vector<std::string> sectionTitles() const;
    Gtk::Box& componentRows() { return status_.componentRows; }
    Gtk::Box& setupStatus() { return status_.setupStatus; }
    Gtk::Box& modulesBox() { return modulesBox_; }
    Gtk::Box& transferRows() { return transferRows_; }
    Gtk::Button& setUpButton() { return setUpButton_; }
    Gtk::Button& refreshButton() { return refreshButton_; }
    Gtk::Button& chooseFolderButton() { return chooseFolderButton_; }
    Gtk::Label& dataPath() { return dataPath_; }
    Gtk::Label& reaperPath() { return reaperPath_; }
    Gtk::Label& vst3Path() { return vst3Path_; }
    ReaperToolbarPicker& toolbarPicker() { return *toolbarPicker_; }
    StateTransferButtons& transferButtons() { return *transferButtons_; }
    // The notices of actions taken on this screen, each in the section of its action.
    NoticeLine& setupNotice() { return setupNotice_; }
    NoticeLine& modulesNotice() { return modulesNotice_; }
    NoticeLine& transferNotice() { return transferNotice_; }

private:
    void update();
    Gtk::Box& section(const std::string& title);

    std::shared_ptr<AppStore> store_;
    std::shared_ptr<FolderPicker> picker_;
    sigc::connection storeConnection_;
    Gtk::Box page_{Gtk::Orientation::VERTICAL, 18};
    std::vector<Gtk::Label*> sectionLabels_;
    InstallationStatusBoxes status_;
    Gtk::Box modulesBox_{Gtk::Orientation::VERTICAL, 10};
    Gtk::Box transferRows_{Gtk::Orientation::VERTICAL, 6};
    Gtk::Button setUpButton_;
    Gtk::Button refreshButton_;
    Gtk::Button chooseFolderButton_;
    Gtk::Label dataPath_;
    Gtk::Label reaperPath_;
    Gtk::Label vst3Path_;
    ReaperToolbarPicker* toolbarPicker_ = nullptr;
    StateTransferButtons* transferButtons_ = nullptr;
    NoticeLine setupNotice_;
    NoticeLine modulesNotice_;
    NoticeLine transferNotice_;
    std::optional<std::optional<CurrentStateTransferReport>> shownTransfer_;
};

// Asks `picker` for a REAPER resource folder and hands a chosen one to the store.
void chooseReaperFolder(FolderPicker& picker, Gtk::Widget& from, const std::shared_ptr<AppStore>& store);

}  // namespace stagora
