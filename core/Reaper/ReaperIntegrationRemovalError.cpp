#include "Reaper/ReaperIntegrationRemovalError.h"

#include "Reaper/ReaperSetupService.h"
#include "Support/AppLanguage.h"

namespace stagora {

std::string ReaperIntegrationRemovalError::message() const {
    std::string text = localized("Не удалось завершить удаление.", "The removal could not be finished.");
    if (cause_) {
        try {
            std::rethrow_exception(cause_);
        } catch (const std::exception& error) {
            text = ReaperSetupService::localizedDescription(error);
        } catch (...) {
        }
    }
    // The same words as the notice of a removal that went through.
    return text + localized(" Резервная копия настроек REAPER: ", " REAPER settings backup: ") +
           backupDirectory_.string();
}

}  // namespace stagora
