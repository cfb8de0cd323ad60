#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtkmm.h>

#include "Reaper/ComponentInstallationResult.h"

namespace stagora {

// One shipped component as last inspected or installed: its state symbol, title, version,
// destination, message and state label. A pure drawing of its result.
class ComponentResultRow : public Gtk::Box {
public:
    explicit ComponentResultRow(const ComponentInstallationResult& result);

    // The design's symbol name of the result's state, its colour class and its label.
    static std::string symbol(const ComponentInstallationResult& result);
    static const char* colour(const ComponentInstallationResult& result);
    static std::string label(const ComponentInstallationResult& result);
    static std::string title(BundledComponent component);
    // "Version: …"; none for an unavailable component that carries no version.
    static std::optional<std::string> versionLabel(const ComponentInstallationResult& result);
    // The state's own text for deferred and failed, else the result's message.
    static std::optional<std::string> messageLine(const ComponentInstallationResult& result);

    Gtk::Image& icon() { return *icon_; }
    Gtk::Label& titleLabel() { return *title_; }
    Gtk::Label* versionText() { return version_; }
    Gtk::Label* destinationText() { return destination_; }
    Gtk::Label* messageText() { return message_; }
    Gtk::Label& stateLabel() { return *state_; }

private:
    Gtk::Image* icon_ = nullptr;
    Gtk::Label* title_ = nullptr;
    Gtk::Label* version_ = nullptr;
    Gtk::Label* destination_ = nullptr;
    Gtk::Label* message_ = nullptr;
    Gtk::Label* state_ = nullptr;
};

}  // namespace stagora

namespace stagora {

// Replaces the children of `box` with one row per result, in order.
void fillComponentRows(Gtk::Box& box, const std::vector<ComponentInstallationResult>& results);

}  // namespace stagora
