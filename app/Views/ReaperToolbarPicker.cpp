/*
 * Builds a drop-down of REAPER toolbars whose entries are relabelled from the store on every store
 * change, and writes a user's pick back into the store as the toolbar choice. The constructor
 * fills the string list with one empty placeholder per toolbar, then update() splices in the real
 * labels, selects the shown toolbar and sets the caption. The updating_ flag is raised around
 * update's selection change so that the selection handler does not feed that programmatic change
 * back into the store. The destructor cuts the store connection so a later store change never
 * reaches a destroyed view.
 */
#include "Views/ReaperToolbarPicker.h"

#include <algorithm>

#include "Support/AppLanguage.h"

namespace stagora {

// The recorded choice wins even when the button already sits on another toolbar; with no choice
// and no report, or a report listing no toolbar, the main toolbar is shown.
ReaperToolbar ReaperToolbarPicker::shownSelection(const AppStore& store) {
    if (store.reaperToolbarChoice()) return *store.reaperToolbarChoice();
    const auto& report = store.reaperSetupReport();
    if (report && !report->toolbarLocations.empty()) return report->toolbarLocations.front();
    return ReaperToolbar::main();
}

// The entry joins the toolbar's display name, the report's title for that toolbar if it has one, a
// recommended mark on the main toolbar only, and a mark when the report lists the button there.
// For example, the main toolbar titled "Mine" that holds the button reads "<name> — Mine
// (recommended) · button already there" in English.
std::string ReaperToolbarPicker::label(ReaperToolbar toolbar, const std::optional<ReaperSetupReport>& report) {
    std::string text = toolbar.displayName();
    if (report) {
        if (auto title = report->toolbarTitles.find(toolbar); title != report->toolbarTitles.end()) {
            text += " — " + title->second;
        }
    }
    if (toolbar.isMain()) text += localized(" (рекомендуется)", " (recommended)");
    if (report && std::find(report->toolbarLocations.begin(), report->toolbarLocations.end(), toolbar) !=
                      report->toolbarLocations.end()) {
        text += localized(" · кнопка уже есть", " · button already there");
    }
    return text;
}

ReaperToolbarPicker::ReaperToolbarPicker(std::shared_ptr<AppStore> store)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 4), store_(std::move(store)) {
    set_name("reaper-toolbar-picker");
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* title = Gtk::make_managed<Gtk::Label>(localized("Куда добавить кнопку Stagora", "Add the Stagora button to"));
    title->set_xalign(0);
    title->set_wrap(true);
    title->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    line->append(*title);
    entries_ = Gtk::StringList::create({});
    // The placeholders keep the model as long as ReaperToolbar::all(), so update can replace
    // entries by index and a drop-down position is a toolbar index.
    for (std::size_t index = 0; index < ReaperToolbar::all().size(); ++index) entries_->append("");
    dropDown_.set_model(entries_);
    // An entry such as "Main toolbar — My own toolbar (recommended) · button already there" is
    // wider than a narrow window: the shown entry is cut with an ellipsis and its whole text is
    // in the tooltip, instead of the drop-down pushing the page past the window's edge.
    auto factory = Gtk::SignalListItemFactory::create();
    factory->signal_setup().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
        auto* label = Gtk::make_managed<Gtk::Label>();
        label->set_xalign(0);
        label->set_ellipsize(Pango::EllipsizeMode::END);
        // A small minimum width lets the label shrink below its text and ellipsize instead of
        // widening the drop-down.
        label->set_width_chars(8);
        item->set_child(*label);
    });
    factory->signal_bind().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
        auto* label = dynamic_cast<Gtk::Label*>(item->get_child());
        auto text = std::dynamic_pointer_cast<Gtk::StringObject>(item->get_item());
        if (!label || !text) return;
        label->set_text(text->get_string());
        label->set_tooltip_text(text->get_string());
    });
    dropDown_.set_factory(factory);
    dropDown_.set_hexpand(true);
    dropDown_.set_halign(Gtk::Align::START);
    line->append(dropDown_);
    append(*line);
    caption_.set_xalign(0);
    caption_.set_wrap(true);
    caption_.add_css_class("caption");
    caption_.add_css_class("dim-label");
    append(caption_);

    dropDown_.property_selected().signal_changed().connect([this] {
        // Skips the selection changes that update itself makes, so only a user's pick is recorded.
        if (updating_) return;
        const auto index = dropDown_.get_selected();
        // Drops positions outside the toolbar list, such as GTK's invalid position when nothing is
        // selected.
        if (index >= ReaperToolbar::all().size()) return;
        store_->setReaperToolbarChoice(ReaperToolbar::all()[index]);
    });
    storeConnection_ = store_->changed().connect([this] { update(); });
    update();
}

ReaperToolbarPicker::~ReaperToolbarPicker() { storeConnection_.disconnect(); }

std::string ReaperToolbarPicker::entry(unsigned index) const { return entries_->get_string(index); }

void ReaperToolbarPicker::update() {
    updating_ = true;
    const auto& report = store_->reaperSetupReport();
    const auto& all = ReaperToolbar::all();
    for (unsigned index = 0; index < all.size(); ++index) {
        const std::string text = label(all[index], report);
        // Only entries whose text changed are replaced; unchanged ones are left as they are.
        if (entries_->get_string(index).raw() != text) entries_->splice(index, 1, {text});
    }
    const ReaperToolbar shown = shownSelection(*store_);
    // The index of the shown toolbar in all(), which is also its drop-down position.
    const auto position = static_cast<unsigned>(std::find(all.begin(), all.end(), shown) - all.begin());
    if (dropDown_.get_selected() != position) dropDown_.set_selected(position);
    dropDown_.set_tooltip_text(label(shown, report));
    // While the store is busy no new choice can be picked.
    dropDown_.set_sensitive(!store_->isBusy());
    updating_ = false;

    // Runs after updating_ is cleared, since it touches no selection. The hint shows only for a
    // floating toolbar and names its number, e.g. floating(3) gives "Open/close toolbar 3".
    caption_.set_visible(!shown.isMain());
    if (!shown.isMain()) {
        const std::string n = std::to_string(shown.number());
        caption_.set_text(localized(
            "Плавающая панель открывается в REAPER действием «Toolbar: Open/close toolbar " + n + "» из списка Actions.",
            "Open the floating toolbar in REAPER with the “Toolbar: Open/close toolbar " + n +
                "” action from the Actions list."));
    }
}

}  // namespace stagora
