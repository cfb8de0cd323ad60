/*
 * Shows a REAPER setup report as a column of status rows, each with a symbol, a title and the
 * state's short label. Captions for the toolbar locations, the command ID and the backup folder
 * follow when the report carries them. A collapsed expander below holds the manual setup steps,
 * with the script path under the report's resource directory. `fillSetupStatus` empties a box and
 * puts a fresh view in it, or leaves it empty when there is no report.
 */
#include "Views/ReaperSetupStatusView.h"

#include "Support/AppLanguage.h"
#include "Views/SymbolIcon.h"

namespace stagora {

// One label per state case. The empty string after the switch is returned only for a value outside
// the listed cases.
std::string ReaperSetupStatusView::label(const ReaperSetupState& state) {
    switch (state.kind()) {
        case ReaperSetupState::Case::manual: return localized("нужен ручной шаг", "manual step needed");
        case ReaperSetupState::Case::deferred: return localized("отложено", "deferred");
        case ReaperSetupState::Case::failed: return localized("ошибка", "error");
        case ReaperSetupState::Case::missing: return localized("не настроено", "not set up");
        case ReaperSetupState::Case::ready: return localized("подтверждено", "confirmed");
    }
    return {};
}

// Joins the display names with commas after a prefix: two locations A and B give "Now on: A, B" in
// English. Returns empty when there are none.
std::string ReaperSetupStatusView::locationsLine(const ReaperSetupReport& report) {
    if (report.toolbarLocations.empty()) return {};
    std::string line = localized("Сейчас: ", "Now on: ");
    for (std::size_t index = 0; index < report.toolbarLocations.size(); ++index) {
        if (index > 0) line += ", ";
        line += report.toolbarLocations[index].displayName();
    }
    return line;
}

// Only the ready state gets the green check; every other state shows the grey information symbol.
void ReaperSetupStatusView::appendRow(const std::string& title, const ReaperSetupState& state) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    row->add_css_class("setup-row");
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    const bool ready = state.kind() == ReaperSetupState::Case::ready;
    line->append(*makeSymbolImage(ready ? "checkmark.circle.fill" : "info.circle",
                                  ready ? SymbolColour::green : SymbolColour::secondary));
    auto* heading = Gtk::make_managed<Gtk::Label>(title);
    heading->set_xalign(0);
    heading->set_hexpand(true);
    line->append(*heading);
    auto* stateLabel = Gtk::make_managed<Gtk::Label>(label(state));
    stateLabel->add_css_class("dim-label");
    line->append(*stateLabel);
    row->append(*line);
    using Case = ReaperSetupState::Case;
    // Manual, deferred and failed also put the state's own text in a caption under the line;
    // missing and ready show only the short label.
    if (state.kind() == Case::manual || state.kind() == Case::deferred || state.kind() == Case::failed) {
        row->append(*makeCaption(state.text()));
    }
    append(*row);
}

ReaperSetupStatusView::ReaperSetupStatusView(const ReaperSetupReport& report)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8) {
    set_name("reaper-setup-status");
    // Rows come in a fixed order: action, toolbar, web interface and plug-in discovery. The
    // toolbar locations caption sits directly under the toolbar row.
    appendRow("Action", report.action);
    appendRow(localized("Кнопка на панели", "Toolbar button"), report.toolbar);
    if (!report.toolbarLocations.empty()) append(*makeCaption(locationsLine(report)));
    appendRow(localized("Web Interface REAPER, порт 8080", "REAPER Web Interface, port 8080"), report.webInterface);
    appendRow(localized("VST3 обнаружен в REAPER", "VST3 detected in REAPER"), report.pluginDiscovery);
    if (report.commandID) append(*makeCaption("Command ID: " + *report.commandID));
    if (report.backupDirectory) {
        // Selectable so the backup path can be copied from the window.
        auto* backup = makeCaption(localized("Резервная копия: ", "Backup: ") + report.backupDirectory->string());
        backup->set_selectable(true);
        append(*backup);
    }

    manualLines_.set_margin_top(4);
    manualLines_.append(*makeCaption(
        localized("Actions → Show action list → New action → Load ReaScript. Выберите Stagora.lua в каталоге ниже.",
                  "Actions → Show action list → New action → Load ReaScript. Choose Stagora.lua in the folder below.")));
    // The script path is the resource directory joined with Scripts/Stagora/Stagora.lua, made
    // selectable so it can be copied.
    auto* script = makeCaption((report.resourceDirectory / "Scripts/Stagora/Stagora.lua").string());
    script->set_selectable(true);
    manualLines_.append(*script);
    manualLines_.append(*makeCaption(
        localized("Правой кнопкой по основной панели → Customize toolbar → Add, выберите Action Stagora.lua и "
                  "сохраните панель.",
                  "Right-click the main toolbar → Customize toolbar → Add, choose the Stagora.lua Action and save the "
                  "toolbar.")));
    manualLines_.append(*makeCaption(
        localized("Settings/Preferences → Control/OSC/web → Add → Web browser interface, порт 8080: через него "
                  "Stagora управляет REAPER.",
                  "Settings/Preferences → Control/OSC/web → Add → Web browser interface, port 8080: Stagora controls "
                  "REAPER through it.")));
    manualLines_.append(*makeCaption(
        localized("Settings/Preferences → Plug-ins → VST → Re-scan. Проверьте плагины Stagora (Cues, Looper) в "
                  "списке FX, затем обновите статусы в Stagora.",
                  "Settings/Preferences → Plug-ins → VST → Re-scan. Find the Stagora plug-ins (Cues, Looper) in the FX "
                  "list, then refresh the statuses in Stagora.")));
    manualLines_.append(*makeCaption(
        localized("Первое нажатие кнопки запускает Bridge и Stagora, второе запрашивает остановку runtime.",
                  "The first button press starts the Bridge and Stagora; the second requests a runtime shutdown.")));
    manualSteps_.set_label(localized("Как настроить вручную", "How to set up manually"));
    // Starts collapsed, so the status rows stay at the top and the steps open only on request.
    manualSteps_.set_expanded(false);
    manualSteps_.set_child(manualLines_);
    append(manualSteps_);
}

}  // namespace stagora

namespace stagora {

void fillSetupStatus(Gtk::Box& box, const std::optional<ReaperSetupReport>& report) {
    while (auto* child = box.get_first_child()) box.remove(*child);
    if (report) box.append(*Gtk::make_managed<ReaperSetupStatusView>(*report));
}

}  // namespace stagora
