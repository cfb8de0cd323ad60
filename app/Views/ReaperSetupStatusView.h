#pragma once

#include <optional>
#include <string>

#include <gtkmm.h>

#include "Reaper/ReaperSetupReport.h"

namespace stagora {

// The REAPER set-up of one resource folder: the four items with their states, where the button
// already is, the command ID and backup of the last set-up, and the manual steps behind a closed
// expander. Read-only.
class ReaperSetupStatusView : public Gtk::Box {
public:
    explicit ReaperSetupStatusView(const ReaperSetupReport& report);

    static std::string label(const ReaperSetupState& state);
    // "Now on: Main toolbar, Floating toolbar 3"; empty when the button is on no toolbar.
    static std::string locationsLine(const ReaperSetupReport& report);

    Gtk::Expander& manualSteps() { return manualSteps_; }
    // The lines of the manual steps, in order.
    Gtk::Box& manualLines() { return manualLines_; }

private:
    void appendRow(const std::string& title, const ReaperSetupState& state);

    Gtk::Expander manualSteps_;
    Gtk::Box manualLines_{Gtk::Orientation::VERTICAL, 8};
};

}  // namespace stagora

namespace stagora {

// Replaces the children of `box` with the status view of `report`, or nothing without one.
void fillSetupStatus(Gtk::Box& box, const std::optional<ReaperSetupReport>& report);

}  // namespace stagora
