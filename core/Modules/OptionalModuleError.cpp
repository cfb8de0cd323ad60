/*
 * Turns each OptionalModuleError case into a sentence for the user, with localized choosing
 * between the Russian and the English wording when message() is called. The same error object can
 * therefore read differently after the interface language changes.
 */
#include "Modules/OptionalModuleError.h"

#include "Support/AppLanguage.h"

namespace stagora {

std::string OptionalModuleError::message() const {
    switch (case_) {
    // The name comes from title() of the carried module. An error built with the plain constructor
    // and Case::dependencyMissing carries no module, and the quotes then enclose an empty name.
    case Case::dependencyMissing: {
        const std::string name = dependency_ ? title(*dependency_) : std::string();
        return localized("Сначала установите модуль «" + name + "».", "Install “" + name + "” first.");
    }
    case Case::invalidCatalog:
        return localized("Каталог дополнительных модулей повреждён.", "The optional module catalog is damaged.");
    case Case::unavailable:
        return localized("Пакет не опубликован для этой версии Stagora.",
                         "The package isn’t published for this version of Stagora.");
    case Case::incompatible:
        return localized("Этот пакет несовместим с версией Linux или архитектурой компьютера.",
                         "This package isn’t compatible with this Linux version or computer architecture.");
    case Case::busy:
        return localized("Установка другого модуля ещё выполняется.", "Another module is still being installed.");
    case Case::unsafePath:
        return localized("Каталог установки не прошёл проверку безопасности.",
                         "The installation folder failed the security check.");
    case Case::insufficientSpace:
        return localized("Недостаточно свободного места для загрузки и установки модуля.",
                         "Not enough free space to download and install the module.");
    case Case::corruptPackage:
        return localized("Контрольная сумма или состав пакета не совпадает с каталогом.",
                         "The package checksum or contents don’t match the catalog.");
    case Case::invalidArchive:
        return localized("Архив модуля содержит неподдерживаемые или небезопасные записи.",
                         "The module archive contains unsupported or unsafe entries.");
    case Case::failedPreflight:
        return localized("Модуль не прошёл проверку автономной работы.", "The module failed the offline operation check.");
    case Case::downloadFailed:
        return localized("Не удалось скачать модуль через HTTPS.", "Couldn’t download the module over HTTPS.");
    case Case::invalidSignature:
        return localized("Исполняемые компоненты модуля не прошли проверку.",
                         "The module’s executables failed verification.");
    case Case::downloadsUnavailable:
        return localized("Загрузка модулей временно недоступна. Попробуйте позже.",
                         "Module downloads are temporarily unavailable. Try again later.");
    }
    // Reached only by a Case value outside the enumerators. Because the switch has no default, the
    // compiler can warn when a new case is left unhandled.
    return {};
}

}  // namespace stagora
