/*
 * Turns each ReaperSetupFileError case into the text shown to the user, choosing through localized
 * between a Russian and an English wording.
 */
#include "Reaper/ReaperSetupFileError.h"

#include "Support/AppLanguage.h"

namespace stagora {

std::string ReaperSetupFileError::message() const {
    switch (case_) {
        case Case::unsafePath:
            return localized("Каталог или файл REAPER нельзя безопасно изменить. Используйте ручную настройку.",
                             "A REAPER folder or file can\u2019t be changed safely. Use manual setup.");
        case Case::changed:
            return localized(
                "Конфигурация REAPER изменилась во время настройки. Проверьте состояние перед повторным запуском.",
                "The REAPER configuration changed during setup. Check the state before running it again.");
        case Case::reaperRunning:
            return localized(
                "REAPER открыт. Закройте REAPER и повторите: пока он работает, Stagora не меняет его настройки.",
                "REAPER is open. Quit REAPER and try again: Stagora doesn\u2019t change its settings while it\u2019s "
                "running.");
    }
    // Reached only for a Case value outside the three enumerators, such as one made by a cast, and
    // then gives an empty text.
    return {};
}

}  // namespace stagora
