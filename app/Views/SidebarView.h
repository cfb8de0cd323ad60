#pragma once

#include <functional>
#include <optional>

#include <glibmm/extraclassinit.h>
#include <gtkmm.h>

#include "Models/AppSection.h"

namespace stagora {

// Lets Tab and Shift+Tab pass through the sidebar instead of stepping from row to row: a list
// selects each row that takes the focus, so stepping through the rows would switch the page at
// every key. The toolkit's focus handler of a list is a class function, so the sidebar is a type
// of its own whose handler wraps the list's.
class SidebarFocusPassage : public Glib::ExtraClassInit {
protected:
    SidebarFocusPassage();

private:
    static void classInit(void* klass, void* data);
};

// The sidebar of the main window: the three sections in order, each with its icon and title.
// Picking a row reports its section; `select` highlights the row of a section chosen elsewhere.
// From the keyboard, Up and Down move between the sections; Tab goes on from the selected row to
// the shown page, and Shift+Tab back to the header.
class SidebarView : public SidebarFocusPassage, public Gtk::ListBox {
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
