/*
 * Turns one ComponentInstallationResult into a horizontal row: a coloured state symbol, a column
 * of texts, and a right-aligned state label. The static helpers map the result's state case, and
 * for unavailable results the component kind, to the symbol, colour, label and optional lines. The
 * constructor only arranges their outputs. fillComponentRows rebuilds a whole box from a list of
 * results.
 */
#include "Views/ComponentResultRow.h"

#include "Support/AppLanguage.h"
#include "Views/SymbolIcon.h"

namespace stagora {

namespace {

using Case = ComponentInstallationState::Case;

// Only the two VST3 plugins count as plugins. For them, unavailable reads as downloaded separately
// with a download symbol, rather than as missing from the build.
bool isPlugin(BundledComponent component) {
    return component == BundledComponent::cuesPlugin || component == BundledComponent::looperPlugin;
}

}  // namespace

// Installed and alreadyInstalled share one symbol; ready gets the filled variant of it.
std::string ComponentResultRow::symbol(const ComponentInstallationResult& result) {
    switch (result.state.kind()) {
        case Case::deferred: return "clock";
        case Case::failed: return "xmark.octagon.fill";
        case Case::bundled: return "shippingbox";
        case Case::available: return "arrow.down.circle";
        case Case::installed:
        case Case::alreadyInstalled: return "checkmark.circle";
        case Case::ready: return "checkmark.circle.fill";
        case Case::unavailable: return isPlugin(result.component) ? "arrow.down.circle" : "minus.circle";
    }
    // Reached only for a state value outside the listed cases; the neutral symbol matches the
    // fallback colour below.
    return "minus.circle";
}

const char* ComponentResultRow::colour(const ComponentInstallationResult& result) {
    switch (result.state.kind()) {
        case Case::deferred: return SymbolColour::orange;
        case Case::failed: return SymbolColour::red;
        case Case::bundled:
        // Bundled and available share the accent colour, because both name a component the user
        // can still act on.
        case Case::available: return SymbolColour::accent;
        case Case::installed:
        case Case::alreadyInstalled:
        case Case::ready: return SymbolColour::green;
        case Case::unavailable: return SymbolColour::secondary;
    }
    return SymbolColour::secondary;
}

std::string ComponentResultRow::label(const ComponentInstallationResult& result) {
    switch (result.state.kind()) {
        case Case::deferred: return localized("настройка отложена", "setup deferred");
        case Case::failed: return localized("ошибка", "error");
        case Case::bundled: return localized("входит в приложение", "included in the app");
        case Case::available: return localized("доступен для установки", "available to install");
        case Case::installed:
        case Case::alreadyInstalled: return localized("установлен", "installed");
        case Case::ready: return localized("готов к работе", "ready");
        case Case::unavailable:
            return isPlugin(result.component) ? localized("загружается отдельно", "downloaded separately")
                                              : localized("нет в сборке", "not in the build");
    }
    return {};
}

std::string ComponentResultRow::title(BundledComponent component) {
    switch (component) {
        case BundledComponent::luaConnector: return localized("Bridge для REAPER", "Bridge for REAPER");
        case BundledComponent::cuesPlugin: return "Stagora Cues VST3";
        case BundledComponent::looperPlugin: return "Stagora Looper VST3";
        case BundledComponent::runtime: return "Runtime Stagora";
    }
    return {};
}

// There are three outcomes. An unavailable component without a version gets no line. Any result
// with a version shows it. Every other result gets a line saying that the files name no version.
std::optional<std::string> ComponentResultRow::versionLabel(const ComponentInstallationResult& result) {
    if (result.state.kind() == Case::unavailable && !result.version) return std::nullopt;
    if (result.version) return localized("Версия: " + *result.version, "Version: " + *result.version);
    return localized("Версия: не указана в файлах компонента", "Version: not listed in the component files");
}

std::optional<std::string> ComponentResultRow::messageLine(const ComponentInstallationResult& result) {
    // Deferred and failed states carry their own explanation, which replaces the result's message.
    // Otherwise a result without a message gives no line.
    if (result.state.kind() == Case::deferred || result.state.kind() == Case::failed) return result.state.text();
    return result.message;
}

// The version, destination and message captions are created only when there is text for them. The
// matching pointers stay null otherwise, which is why their accessors return pointers.
ComponentResultRow::ComponentResultRow(const ComponentInstallationResult& result)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 8) {
    add_css_class("component-result");
    icon_ = makeSymbolImage(symbol(result), colour(result));
    icon_->set_size_request(20, -1);
    append(*icon_);

    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    texts->set_hexpand(true);
    title_ = Gtk::make_managed<Gtk::Label>(title(result.component));
    title_->set_xalign(0);
    title_->set_wrap(true);
    texts->append(*title_);
    if (auto version = versionLabel(result)) {
        version_ = makeCaption(*version);
        texts->append(*version_);
    }
    if (result.destination) {
        destination_ = makeCaption(result.destination->string(), false);
        texts->append(*destination_);
    }
    if (auto message = messageLine(result)) {
        message_ = makeCaption(*message);
        texts->append(*message_);
    }
    append(*texts);

    state_ = Gtk::make_managed<Gtk::Label>(label(result));
    state_->add_css_class("dim-label");
    state_->set_valign(Gtk::Align::CENTER);
    // A long state ("загружается отдельно") wraps rather than widening a narrow window.
    state_->set_wrap(true);
    state_->set_justify(Gtk::Justification::RIGHT);
    state_->set_xalign(1);
    append(*state_);
}

}  // namespace stagora

namespace stagora {

// Empties the box child by child before appending, so an empty list leaves an empty box and a
// second call never doubles the rows.
void fillComponentRows(Gtk::Box& box, const std::vector<ComponentInstallationResult>& results) {
    while (auto* child = box.get_first_child()) box.remove(*child);
    for (const auto& result : results) box.append(*Gtk::make_managed<ComponentResultRow>(result));
}

}  // namespace stagora
