#pragma once

// Finds what a window draws outside itself: every shown widget must lie inside the window, the
// way a user sees it. Widgets inside a vertically scrolling area may lie above or below the
// window (the user scrolls to them), but never beside it.

#include <cmath>
#include <functional>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include <gtkmm.h>

namespace stagora::testing {

// A readable name of one widget for a failure message: its type, its name and its text.
inline std::string describeWidget(Gtk::Widget& widget) {
    std::ostringstream text;
    text << G_OBJECT_TYPE_NAME(widget.gobj());
    if (!widget.get_name().empty()) text << " #" << widget.get_name();
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) text << " \"" << label->get_text() << "\"";
    if (auto* button = dynamic_cast<Gtk::Button*>(&widget); button && !button->get_label().empty()) {
        text << " \"" << button->get_label() << "\"";
    }
    return text.str();
}

// The shown widgets of `window` that reach outside it, each with its bounds; empty when all fit.
inline std::vector<std::string> widgetsOutside(Gtk::Window& window) {
    const double width = window.get_width();
    const double height = window.get_height();
    // One pixel: the header bar overlaps the frame's border by that much on purpose.
    constexpr double tolerance = 1.0;
    std::vector<std::string> outside;
    std::function<void(Gtk::Widget&, bool)> visit = [&](Gtk::Widget& widget, bool scrollsVertically) {
        if (!widget.get_visible() || !widget.get_mapped() || !widget.get_child_visible()) return;
        // Popovers and dialogs are surfaces of their own, placed by the display server.
        if (&widget != &window && GTK_IS_NATIVE(widget.gobj())) return;
        graphene_rect_t bounds;
        // The window's own box takes in the margins of its client-side frame; its content starts at 0.
        if (&widget != &window && gtk_widget_compute_bounds(widget.gobj(), GTK_WIDGET(window.gobj()), &bounds)) {
            const double left = bounds.origin.x;
            const double right = left + bounds.size.width;
            const double top = bounds.origin.y;
            const double bottom = top + bounds.size.height;
            bool out = left < -tolerance || right > width + tolerance;
            if (!scrollsVertically) out = out || top < -tolerance || bottom > height + tolerance;
            if (out) {
                std::ostringstream line;
                line << describeWidget(widget) << " at x " << left << ".." << right << ", y " << top << ".."
                     << bottom << " in a window of " << width << "×" << height;
                outside.push_back(line.str());
            }
        }
        bool scrolls = scrollsVertically;
        if (auto* scroller = dynamic_cast<Gtk::ScrolledWindow*>(&widget)) {
            Gtk::PolicyType horizontal, vertical;
            scroller->get_policy(horizontal, vertical);
            scrolls = scrolls || vertical != Gtk::PolicyType::NEVER;
        }
        for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling()) visit(*child, scrolls);
    };
    visit(window, false);
    return outside;
}

// The window's size as the user sees it: its default size less the margins of its client-side
// frame, which the default size takes in.
inline std::pair<int, int> shownSize(Gtk::Window& window, int width, int height) {
    graphene_rect_t frame;
    if (!gtk_widget_compute_bounds(GTK_WIDGET(window.gobj()), GTK_WIDGET(window.gobj()), &frame)) return {width, height};
    const int horizontal = static_cast<int>(frame.size.width) - window.get_width();
    const int vertical = static_cast<int>(frame.size.height) - window.get_height();
    return {width - horizontal, height - vertical};
}

}  // namespace stagora::testing
