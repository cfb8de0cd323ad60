#include "Modules/OptionalModuleError.h"

#include "Support/AppLanguage.h"

namespace stagora {

std::string OptionalModuleError::message() const {
    switch (case_) {
    case Case::unsafePath:
        return localized("Каталог установки не прошёл проверку безопасности.",
                         "The installation folder failed the security check.");
    }
    return {};
}

}  // namespace stagora
