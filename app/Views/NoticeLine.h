#pragma once

#include <optional>
#include <string>

#include <gtkmm.h>

#include "Stores/AppStore.h"

namespace stagora {

// The store's notice where the action that left it was taken: an information symbol and a
// wrapping text. When a new text appears the page it sits in scrolls until it is in sight, so
// that the outcome of a click near the bottom of a long page is not left below the fold.
class NoticeLine : public Gtk::Box {
public:
    NoticeLine();
    ~NoticeLine() override;

    // Shows `text`, or hides the line when there is none.
    void show(const std::optional<std::string>& text);
    Gtk::Label& label() { return label_; }

private:
    void scrollIntoView();

    Gtk::Label label_;
    bool pendingScroll_ = false;
    guint tick_ = 0;
    int ticks_ = 0;
};

// The store's notice when it belongs to `screen` and one of `topics`; nothing otherwise.
std::optional<std::string> noticeAt(const AppStore& store, AppStore::NoticePlace::Screen screen,
                                    std::initializer_list<AppStore::NoticePlace::Topic> topics);

}  // namespace stagora
