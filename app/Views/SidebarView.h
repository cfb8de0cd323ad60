#pragma once

#include <functional>
#include <optional>

#include <gtkmm.h>

#include "Models/AppSection.h"

namespace stagora {

// The sidebar of the main window: the three sections in order, each with its icon and title.
// Picking a row reports its section; `select` highlights the row of a section chosen elsewhere.
class SidebarView : public Gtk::ListBox {
public:
    static constexpr int minimumWidth = 180;
    static constexpr int defaultWidth = 200;
    static constexpr int maximumWidth = 260;

    explicit SidebarView(std::function<void(AppSection)> onSelect);

    void select(std::optional<AppSection> section);
    // The freedesktop icon name shown for a section.
    static const char* iconName(AppSection section);

private:
    std::function<void(AppSection)> onSelect_;
    bool updating_ = false;
};

}  // namespace stagora
