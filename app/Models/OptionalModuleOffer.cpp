/*
 * Turns a module's installation status, its first missing dependency and any paused partial
 * download into a card's status line, detail lines and download action. make settles the states
 * that offer no download first, hands a ready module that has an update to updateOffer, and for
 * available or failed modules chooses among a dependency notice, a resume of the paused download
 * and a fresh install. The helpers above word the disk-space line, the dependency notice and the
 * installed status alike for both paths.
 */
#include "Models/OptionalModuleOffer.h"

#include "Modules/OptionalModuleError.h"
#include "Support/AppLanguage.h"

namespace stagora {

namespace {

std::string diskLine(std::int64_t bytes, const OptionalModuleOffer::FormatBytes& formatBytes) {
    const std::string size = formatBytes(bytes);
    return localized("Место на диске: " + size, "Disk space: " + size);
}

std::string dependencyText(OptionalModuleID missing) {
    // Taken from the dependency error, so the card and that error share one wording.
    return OptionalModuleError::dependencyMissing(missing).message();
}

std::string installedStatus(const std::optional<std::string>& version) {
    std::string text = localized("Установлен", "Installed");
    // Without a version the line is just the installed word; with one it reads, for example,
    // Installed · 2.1.
    if (version) text += " · " + *version;
    return text;
}

// A partial download counts only while it is at least a byte and short of the whole package.
bool isPaused(std::int64_t partialBytes, std::int64_t total) { return partialBytes >= 1 && partialBytes < total; }

}  // namespace

OptionalModuleOffer OptionalModuleOffer::make(OptionalModuleID, const std::optional<ModuleInstallationStatus>& status,
                                              std::optional<OptionalModuleID> missingDependency,
                                              std::int64_t partialBytes, const FormatBytes& formatBytes) {
    // A module whose status is not known yet shows checking, with no detail and no action.
    if (!status) return {localized("проверяется", "checking"), std::nullopt, Action::none()};
    std::optional<std::string> disk;
    // Made only when the installed size is known; the ready, paused and install offers below reuse
    // it.
    if (status->installedBytes) disk = diskLine(*status->installedBytes, formatBytes);

    switch (status->state) {
        case ModuleInstallationState::downloading:
        case ModuleInstallationState::verifying:
            // A running download or verification offers no further download.
            return {localized("Загружается", "Downloading"), std::nullopt, Action::none()};
        case ModuleInstallationState::missing:
            return {localized("Пакет пока не опубликован", "Package not published yet"), std::nullopt, Action::none()};
        case ModuleInstallationState::ready:
            // A ready module with an update goes to updateOffer; otherwise it shows its installed
            // version and disk size.
            if (status->update) {
                return updateOffer(*status->update, status->version, missingDependency, partialBytes, formatBytes);
            }
            return {installedStatus(status->version), disk, Action::none()};
        case ModuleInstallationState::incompatible:
            // The word this application uses for the user's computer elsewhere, in both languages.
            return {localized("Несовместим с этим компьютером", "Not compatible with this machine"), status->message,
                    Action::none()};
        case ModuleInstallationState::available:
        // Only these two states fall through to the download choices below.
        case ModuleInstallationState::failed: break;
    }

    // A missing dependency wins over any paused download, and no action is offered while it is
    // missing.
    if (missingDependency) {
        return {localized("Не установлен", "Not installed"), dependencyText(*missingDependency), Action::none()};
    }
    // An unknown size counts as 0, which isPaused never accepts, so such a card offers a fresh
    // install of 0 bytes.
    const std::int64_t total = status->downloadBytes.value_or(0);
    // Example: 30 of 100 bytes received gives a resume of 70; 0 or 100 received gives a fresh
    // install of the whole 100.
    if (isPaused(partialBytes, total)) {
        const std::string received = formatBytes(partialBytes);
        const std::string whole = formatBytes(total);
        return {localized("Загрузка прервана: скачано " + received + " из " + whole,
                          "Download paused: " + received + " of " + whole),
                disk, Action::resume(total - partialBytes)};
    }
    const std::string whole = formatBytes(total);
    // The manager sets a message on an available module when an earlier version is installed.
    const bool isUpdate = status->state == ModuleInstallationState::available && status->message.has_value();
    std::string line = isUpdate ? localized("Доступно обновление — скачать " + whole, "Update available — download " + whole)
                                : localized("Модуль не установлен — скачать " + whole,
                                            "Module not installed — download " + whole);
    std::optional<std::string> detail;
    // A failure message comes first, then the disk line, joined by a line feed; with neither, the
    // detail stays nullopt.
    if (status->state == ModuleInstallationState::failed && status->message) detail = *status->message;
    if (disk) detail = detail ? *detail + "\n" + *disk : *disk;
    return {std::move(line), std::move(detail), Action::install(total)};
}

OptionalModuleOffer OptionalModuleOffer::updateOffer(const ModuleUpdateOffer& update,
                                                     const std::optional<std::string>& installed,
                                                     std::optional<OptionalModuleID> missingDependency,
                                                     std::int64_t partialBytes, const FormatBytes& formatBytes) {
    // The installed version is named only when one is known.
    const std::string versions =
        installed ? localized("Установлена версия " + *installed + ", доступна " + update.version + ".",
                              "Version " + *installed + " is installed; " + update.version + " is available.")
                  : localized("Доступна версия " + update.version + ".", "Version " + update.version + " is available.");
    if (missingDependency) {
        // The card keeps the installed status and puts the dependency notice under the versions
        // sentence, with no action.
        return {installedStatus(installed), versions + "\n" + dependencyText(*missingDependency), Action::none()};
    }
    const std::string detail = versions + "\n" + diskLine(update.installedBytes, formatBytes);
    const std::string whole = formatBytes(update.downloadBytes);
    // A paused update is judged against the update's own download size, so the resume offers
    // update.downloadBytes minus what is on disk.
    if (isPaused(partialBytes, update.downloadBytes)) {
        const std::string received = formatBytes(partialBytes);
        return {localized("Загрузка обновления прервана: скачано " + received + " из " + whole,
                          "Update download paused: " + received + " of " + whole),
                detail, Action::resume(update.downloadBytes - partialBytes)};
    }
    return {localized("Доступно обновление — скачать " + whole, "Update available — download " + whole), detail,
            Action::install(update.downloadBytes)};
}

}  // namespace stagora
