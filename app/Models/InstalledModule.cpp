#include "Models/InstalledModule.h"

#include <glib.h>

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
            const std::string pid = std::to_string(state.processID());
            return localized("работает · PID " + pid, "running · PID " + pid);
        }
        case RuntimeState::Kind::stopping: return localized("останавливается", "stopping");
        case RuntimeState::Kind::failed: return localized("ошибка", "error");
    }
    return {};
}

std::string formattedFileSize(std::int64_t bytes) {
    gchar* text = g_format_size(static_cast<guint64>(bytes < 0 ? 0 : bytes));
    std::string result(text);
    g_free(text);
    return result;
}

}  // namespace stagora
