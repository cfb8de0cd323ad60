#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtkmm.h>

#include "Models/AppUpdateState.h"
#include "Stores/AppStore.h"

namespace stagora {

// The home screen's part for the application's own updates: the running version, one status
// line for the update state, one action (or a spinner), the state's details below and the
// confirmation before a download. It keeps no work of its own: every action goes to the store.
class AppUpdateSection : public Gtk::Box {
public:
    // What the buttons do; each empty one calls the store's own operation.
    struct Actions {
        std::function<void()> check;
        std::function<void(const AppUpdateRelease&)> update;
        std::function<void()> install;
        std::function<void()> discard;
    };

    explicit AppUpdateSection(std::shared_ptr<AppStore> store, Actions actions = {});
    ~AppUpdateSection() override;

    // Lets go of the store and the dialog before the section is taken down.
    void detach();
    // The release the confirmation dialog presents, if it is open.
    const std::optional<AppUpdateRelease>& confirming() const { return confirming_; }

    // Widgets that tests reach.
    Gtk::Label& versionLabel() { return version_; }
    Gtk::Label& statusLabel() { return status_; }
    // The main action; hidden while the spinner stands in its place.
    Gtk::Button& actionButton() { return action_; }
    Gtk::Spinner& spinner() { return spinner_; }
    Gtk::Label& notesLabel() { return notes_; }
    Gtk::Box& progressBox() { return progressBox_; }
    Gtk::Label& progressTitle() { return progressTitle_; }
    Gtk::ProgressBar& progressBar() { return progressBar_; }
    Gtk::Label& progressAmount() { return progressAmount_; }
    Gtk::Button& pauseButton() { return pause_; }
    Gtk::Button& cancelDownloadButton() { return cancelDownload_; }
    Gtk::Label& installingCaption() { return installingCaption_; }
    Gtk::Label& failureLabel() { return failure_; }
    Gtk::MessageDialog* confirmationDialog() { return dialog_.get(); }

    // The time of a check as the local hour and minute.
    static std::string formattedTime(AppUpdateState::Date date);

private:
    void update();
    void actionClicked();
    void requestConfirmation(const AppUpdateRelease& release);
    void presentConfirmation();
    void dismissConfirmation();

    std::shared_ptr<AppStore> store_;
    Actions actions_;
    bool detached_ = false;
    std::optional<AppUpdateRelease> confirming_;
    sigc::connection storeConnection_;
    std::unique_ptr<Gtk::MessageDialog> dialog_;

    Gtk::Label& header_ = *Gtk::make_managed<Gtk::Label>();
    Gtk::Label& version_ = *Gtk::make_managed<Gtk::Label>();
    Gtk::Label& status_ = *Gtk::make_managed<Gtk::Label>();
    Gtk::Button& action_ = *Gtk::make_managed<Gtk::Button>();
    Gtk::Spinner& spinner_ = *Gtk::make_managed<Gtk::Spinner>();
    Gtk::Label& notes_ = *Gtk::make_managed<Gtk::Label>();
    Gtk::Box& progressBox_ = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    Gtk::Label& progressTitle_ = *Gtk::make_managed<Gtk::Label>();
    Gtk::ProgressBar& progressBar_ = *Gtk::make_managed<Gtk::ProgressBar>();
    Gtk::Label& progressAmount_ = *Gtk::make_managed<Gtk::Label>();
    Gtk::Button& pause_ = *Gtk::make_managed<Gtk::Button>();
    Gtk::Button& cancelDownload_ = *Gtk::make_managed<Gtk::Button>();
    Gtk::Label& installingCaption_ = *Gtk::make_managed<Gtk::Label>();
    Gtk::Label& failure_ = *Gtk::make_managed<Gtk::Label>();
};

}  // namespace stagora
