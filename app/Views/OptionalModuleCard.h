#pragma once

#include <memory>
#include <string>

#include <gtkmm.h>

#include "Models/OptionalModuleOffer.h"
#include "Stores/AppStore.h"

namespace stagora {

// One optional module in the modules list: what it is, its state, and the one download action
// its offer allows, or, while it installs, the progress with Pause and Cancel download. It keeps
// no state of its own: `update()` redraws it from the store.
class OptionalModuleCard : public Gtk::Box {
public:
    OptionalModuleCard(std::shared_ptr<AppStore> store, OptionalModuleID id);

    OptionalModuleID id() const { return id_; }
    // The offer as the store's state gives it now.
    OptionalModuleOffer offer() const;
    void update();

    // The label of the download button for a package of `bytes`.
    std::string installLabel(std::int64_t bytes) const;

    // Widgets that tests reach.
    Gtk::Image& icon() { return icon_; }
    Gtk::Label& titleLabel() { return title_; }
    Gtk::Label& summaryLabel() { return summary_; }
    Gtk::Label& statusLabel() { return status_; }
    Gtk::Label& detailLabel() { return detail_; }
    Gtk::Button& downloadButton() { return download_; }
    Gtk::Box& resumeRow() { return resumeRow_; }
    Gtk::Button& continueButton() { return continue_; }
    Gtk::Button& startOverButton() { return startOver_; }
    Gtk::Box& progressBlock() { return progressBlock_; }
    Gtk::Box& measuredProgress() { return measured_; }
    Gtk::Label& phaseLabel() { return phase_; }
    Gtk::ProgressBar& progressBar() { return bar_; }
    Gtk::Label& bytesLabel() { return bytes_; }
    Gtk::Spinner& indeterminateProgress() { return spinner_; }
    Gtk::Button& pauseButton() { return pause_; }
    Gtk::Button& cancelDownloadButton() { return cancel_; }

private:
    void discard();

    std::shared_ptr<AppStore> store_;
    OptionalModuleID id_;
    Gtk::Image& icon_ = *Gtk::make_managed<Gtk::Image>();
    Gtk::Label& title_ = *Gtk::make_managed<Gtk::Label>();
    Gtk::Label& summary_ = *Gtk::make_managed<Gtk::Label>();
    Gtk::Label& status_ = *Gtk::make_managed<Gtk::Label>();
    Gtk::Label& detail_ = *Gtk::make_managed<Gtk::Label>();
    Gtk::Button& download_ = *Gtk::make_managed<Gtk::Button>();
    Gtk::Box& resumeRow_ = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    Gtk::Button& continue_ = *Gtk::make_managed<Gtk::Button>();
    Gtk::Button& startOver_ = *Gtk::make_managed<Gtk::Button>();
    Gtk::Box& progressBlock_ = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    Gtk::Box& measured_ = *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    Gtk::Label& phase_ = *Gtk::make_managed<Gtk::Label>();
    Gtk::ProgressBar& bar_ = *Gtk::make_managed<Gtk::ProgressBar>();
    Gtk::Label& bytes_ = *Gtk::make_managed<Gtk::Label>();
    Gtk::Spinner& spinner_ = *Gtk::make_managed<Gtk::Spinner>();
    Gtk::Button& pause_ = *Gtk::make_managed<Gtk::Button>();
    Gtk::Button& cancel_ = *Gtk::make_managed<Gtk::Button>();
};

}  // namespace stagora
