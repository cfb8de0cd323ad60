/*
 * Gives each update failure a two-language message and a stable reason code. For every case,
 * `message` passes a Russian and an English text to `localized`, and `reasonCode` returns the case
 * name in snake_case. Both switch on `case_` without a default, so each value outside the
 * enumerators falls through to an empty string.
 */
#include "SignedFeeds/AppUpdateError.h"

#include "Support/AppLanguage.h"

namespace stagora {

// Each text tells the user what went wrong and, where possible, what to do next, such as checking
// the connection or downloading again.
std::string AppUpdateError::message() const {
    switch (case_) {
    case Case::invalidFeed:
        return localized("Сервер обновлений вернул некорректные данные.", "The update server returned invalid data.");
    case Case::invalidSignature:
        return localized("Подпись обновления не прошла проверку. Обновление не будет установлено.",
                         "The update’s signature failed verification. It won’t be installed.");
    case Case::feedUnavailable:
        return localized("Не удалось связаться с сервером обновлений. Проверьте интернет.",
                         "Couldn’t reach the update server. Check the internet connection.");
    case Case::downloadFailed:
        return localized("Не удалось скачать обновление. Попробуйте ещё раз — загрузка продолжится.",
                         "Couldn’t download the update. Try again — the download will resume.");
    case Case::corruptArchive:
        return localized("Скачанный файл повреждён. Он удалён, скачайте обновление заново.",
                         "The downloaded file is damaged. It was removed; download the update again.");
    case Case::invalidBundle:
        return localized("Новая версия не прошла проверку и не будет установлена.",
                         "The new version failed verification and won’t be installed.");
    case Case::unsupportedSystem:
        return localized("Новая версия требует более новую систему Linux.",
                         "The new version requires a newer Linux system.");
    case Case::notInApplications:
        return localized("Stagora запущен не из папки /opt. Переместите его туда из архива и откройте снова.",
                         "Stagora isn’t running from the /opt folder. Move it there from the archive and open it again.");
    case Case::notWritable:
        return localized("Нет прав на замену приложения в этой папке. Обновите Stagora из архива с сайта.",
                         "You don’t have permission to replace the app in this folder. Update Stagora from the archive on the website.");
    case Case::insufficientSpace:
        return localized("Недостаточно свободного места для обновления.", "Not enough free space for the update.");
    case Case::busy:
        return localized("Обновление уже выполняется.", "An update is already in progress.");
    }
    // Empty for a `case_` value outside the enumerators, unlike `RuntimeSupervisorError`, which
    // falls back to a generic text.
    return {};
}

// Each code spells the case name in snake_case. Example: `notInApplications` gives
// "not_in_applications", and `busy` gives "busy".
std::string AppUpdateError::reasonCode() const {
    switch (case_) {
    case Case::invalidFeed: return "invalid_feed";
    case Case::invalidSignature: return "invalid_signature";
    case Case::feedUnavailable: return "feed_unavailable";
    case Case::downloadFailed: return "download_failed";
    case Case::corruptArchive: return "corrupt_archive";
    case Case::invalidBundle: return "invalid_bundle";
    case Case::unsupportedSystem: return "unsupported_system";
    case Case::notInApplications: return "not_in_applications";
    case Case::notWritable: return "not_writable";
    case Case::insufficientSpace: return "insufficient_space";
    case Case::busy: return "busy";
    }
    // Empty for a value outside the enumerators.
    return {};
}

}  // namespace stagora
