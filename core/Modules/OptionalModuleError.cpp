#include "Modules/OptionalModuleError.h"

#include "Support/AppLanguage.h"

namespace stagora {

std::string OptionalModuleError::message() const {
    switch (case_) {
    case Case::dependencyMissing: {
        const std::string name = module_ ? title(*module_) : std::string();
        return localized("Сначала установите модуль «" + name + "».", "Install “" + name + "” first.");
    }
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
    case Case::invalidSignature:
        // Linux has no code signatures to validate: the native code is checked for its form and
        // machine, and the text says exactly that.
        return localized("Исполняемые компоненты модуля не прошли проверку машинного кода.",
                         "The module’s executables failed the native code check.");
    }
    return {};
}

}  // namespace stagora
