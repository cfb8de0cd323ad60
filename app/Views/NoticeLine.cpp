#include "Views/NoticeLine.h"

#include <algorithm>

#include "Views/SymbolIcon.h"

namespace stagora {

NoticeLine::NoticeLine() : Gtk::Box(Gtk::Orientation::HORIZONTAL, 6) {
    set_name("notice");
    add_css_class("dim-label");
    auto* icon = makeSymbolImage("info.circle", SymbolColour::secondary);
    icon->set_valign(Gtk::Align::START);
    append(*icon);
    label_.set_xalign(0);
    label_.set_wrap(true);
    label_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    label_.set_hexpand(true);
    append(label_);
    set_visible(false);
    // A notice that arrived while its page was hidden is brought into sight when the page shows.
    signal_map().connect([this] {
        if (pendingScroll_) scrollIntoView();
    });
}

NoticeLine::~NoticeLine() {
    if (tick_) remove_tick_callback(tick_);
}

void NoticeLine::show(const std::optional<std::string>& text) {
    const bool changed = text.has_value() && (!get_visible() || label_.get_text().raw() != *text);
    set_visible(text.has_value());
    label_.set_text(text.value_or(""));
    if (changed) {
        pendingScroll_ = true;
        if (get_mapped()) scrollIntoView();
    } else if (!text) {
        pendingScroll_ = false;
    }
}

void NoticeLine::scrollIntoView() {
    if (tick_) return;
    ticks_ = 0;
    // The line's place is known only once the page has been laid out with it: the scroll waits
    // for a frame that was laid out after the text changed, and follows a few more frames while
    // wrapped texts above it settle their heights.
    tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
        ++ticks_;
        if (ticks_ < 2) return true;
        const bool more = ticks_ < 6;
        pendingScroll_ = false;
        auto finish = [this](bool again) {
            if (!again) tick_ = 0;
            return again;
        };
        Gtk::ScrolledWindow* scroller = nullptr;
        for (auto* ancestor = get_parent(); ancestor && !scroller; ancestor = ancestor->get_parent()) {
            scroller = dynamic_cast<Gtk::ScrolledWindow*>(ancestor);
        }
        if (!scroller || !scroller->get_child()) return finish(more);
        // Measured against the scrolled window's visible frame: above it is negative, below it
        // is past its height.
        Gtk::Widget& frame = *scroller->get_child();
        graphene_rect_t bounds;
        if (!gtk_widget_compute_bounds(GTK_WIDGET(gobj()), GTK_WIDGET(frame.gobj()), &bounds)) return finish(more);
        auto adjustment = scroller->get_vadjustment();
        const double top = bounds.origin.y;
        const double bottom = top + bounds.size.height;
        const double visible = frame.get_height();
        double value = adjustment->get_value();
        // The least movement that shows the whole line; its top wins when it is taller than the view.
        if (bottom > visible) value += bottom - visible;
        if (top - (value - adjustment->get_value()) < 0) value = adjustment->get_value() + top;
        value = std::clamp(value, adjustment->get_lower(), adjustment->get_upper() - adjustment->get_page_size());
        adjustment->set_value(value);
        return finish(more);
    });
}

std::optional<std::string> noticeAt(const AppStore& store, AppStore::NoticePlace::Screen screen,
                                    std::initializer_list<AppStore::NoticePlace::Topic> topics) {
    const auto& place = store.noticePlace();
    if (!store.notice() || place.screen != screen) return std::nullopt;
    for (auto topic : topics) {
        if (topic == place.topic) return store.notice();
    }
    return std::nullopt;
}

}  // namespace stagora
