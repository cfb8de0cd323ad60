/*
 * Builds the user-facing text for each failure case, choosing between the Russian and English
 * wording through `localized`.
 */
#include "Runtime/RuntimeInterfaceSettingsError.h"

#include "Support/AppLanguage.h"

namespace stagora {

std::string RuntimeInterfaceSettingsError::message() const {
    switch (case_) {
        case Case::rejected: {
            // Only a rejection carries an HTTP status, and that status appears in both texts.
            std::string status = std::to_string(status_);
            return localized("Не удалось сохранить язык в Stagora (HTTP " + status + ").",
                             "Couldn\u2019t save the language in Stagora (HTTP " + status + ").");
        }
        case Case::unreachable:
            return localized("Stagora не отвечает.", "Stagora isn\u2019t responding.");
        case Case::forbidden:
            return localized("Stagora не дал изменить язык по умолчанию.",
                             "Stagora didn\u2019t allow changing the default language.");
        case Case::invalidResponse:
            return localized("Stagora прислал непонятный ответ о языке.",
                             "Stagora sent an unexpected language response.");
    }
    // Reached only for a value outside the four cases, and gives an empty text.
    return {};
}

}  // namespace stagora
