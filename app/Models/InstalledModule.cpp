/*
 * Supplies the per-module summaries and icon names for the module list, the localized label of a
 * runtime state, and a byte-count formatter that writes decimal sizes in the interface language.
 * Every switch names each enum value and falls back to an empty string only for a value outside
 * the enum.
 */
#include "Models/InstalledModule.h"

#include <cstdio>

#include "Support/AppLanguage.h"

namespace stagora {

std::string summary(OptionalModuleID id) {
    switch (id) {
        case OptionalModuleID::lyricsSync:
            return localized(
                "Python, распознавание речи Whisper и отделение голоса от музыки. Языки устанавливаются отдельно.",
                "Python, Whisper speech recognition and vocal separation. Languages are installed separately.");
        case OptionalModuleID::lyricsSyncRu:
            return localized("Модель, которая находит слоги в песнях на русском языке. Нужна основа автосинхронизации.",
                             "The model that times syllables in Russian songs. Needs the automatic lyrics sync core.");
        case OptionalModuleID::lyricsSyncEn:
            return localized(
                "Модель, которая находит слоги в песнях на английском языке. Нужна основа автосинхронизации.",
                "The model that times syllables in English songs. Needs the automatic lyrics sync core.");
        case OptionalModuleID::vision:
            return localized("MediaPipe, WASM и модели рук, лица и взгляда. Работает без интернета.",
                             "MediaPipe, WASM and the hand, face and gaze models. Works offline.");
        case OptionalModuleID::cuesVst3:
            return localized(
                "VST3-плагин подсказок для треков REAPER. После загрузки сам устанавливается в папку VST3.",
                "The VST3 cue plug-in for REAPER tracks. It installs itself into the VST3 folder after download.");
        case OptionalModuleID::looperVst3:
            return localized(
                "VST3-плагин лупера для треков REAPER. После загрузки сам устанавливается в папку VST3.",
                "The VST3 looper plug-in for REAPER tracks. It installs itself into the VST3 folder after download.");
    }
    return {};
}

std::string systemImage(OptionalModuleID id) {
    switch (id) {
        case OptionalModuleID::lyricsSync: return "text.bubble";
        // Both language models share one icon.
        case OptionalModuleID::lyricsSyncRu:
        case OptionalModuleID::lyricsSyncEn: return "globe";
        case OptionalModuleID::vision: return "hand.raised";
        case OptionalModuleID::cuesVst3: return "waveform.badge.plus";
        case OptionalModuleID::looperVst3: return "repeat";
    }
    return {};
}

std::string displayLabel(const RuntimeState& state) {
    switch (state.kind()) {
        case RuntimeState::Kind::stopped: return localized("остановлен", "stopped");
        case RuntimeState::Kind::starting: return localized("запускается", "starting");
        case RuntimeState::Kind::running: {
            // The process ID goes into both language variants, so the label changes with each new
            // process.
            const std::string pid = std::to_string(state.processID());
            return localized("работает · PID " + pid, "running · PID " + pid);
        }
        case RuntimeState::Kind::stopping: return localized("останавливается", "stopping");
        case RuntimeState::Kind::failed: return localized("ошибка", "error");
    }
    return {};
}

std::string formattedFileSize(std::int64_t bytes) {
    // Written here rather than by the C library's translations, which follow the system's
    // locale: a Russian window on an English desktop must still read "48,0 МБ".
    // The number and its unit stay on one line.
    static constexpr const char* noBreakSpace = "\u00a0";
    // Negative counts are shown as zero.
    const std::int64_t count = bytes < 0 ? 0 : bytes;
    const bool english = AppLanguage::current() == AppLanguage::en;
    // Below 1000 the exact count is shown with the language's plural form of the word for bytes.
    if (count < 1000) {
        const std::string number = std::to_string(count);
        return english ? number + noBreakSpace + pluralEn(count, "byte", "bytes")
                       : number + noBreakSpace + pluralRu(count, "байт", "байта", "байт");
    }
    // Decimal units with one decimal place, as the desktop's file manager shows sizes.
    struct Unit {
        double size;
        const char* en;
        const char* ru;
    };
    static constexpr Unit units[] = {
        {1e3, "kB", "кБ"}, {1e6, "MB", "МБ"}, {1e9, "GB", "ГБ"}, {1e12, "TB", "ТБ"}, {1e15, "PB", "ПБ"}};
    // The loop keeps overwriting, so the largest unit whose threshold the count reaches wins;
    // counts past a petabyte stay in petabytes.
    const Unit* unit = &units[0];
    for (const auto& candidate : units) {
        // The next unit once this one would print 1000.0 after rounding.
        if (static_cast<double>(count) >= candidate.size * 0.99995) unit = &candidate;
    }
    char text[32];
    // The largest int64 is about 9223.4 petabytes, well inside the 32-byte buffer.
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(count) / unit->size);
    std::string number = text;
    if (!english) {
        // The point written by snprintf becomes a comma for Russian, so 48.0 reads 48,0.
        for (auto& character : number) {
            if (character == '.') character = ',';
        }
    }
    return number + noBreakSpace + (english ? unit->en : unit->ru);
}

}  // namespace stagora
