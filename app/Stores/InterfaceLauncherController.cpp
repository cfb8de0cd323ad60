/*
 * Supplies the launcher's error texts in both interface languages, the packaged administration
 * address and the default opener, which passes an address to DesktopLauncher::openURI.
 */
#include "Stores/InterfaceLauncherController.h"

#include "Generated/GeneratedRuntimeContours.h"
#include "Stores/DesktopLauncher.h"
#include "Support/AppLanguage.h"

namespace stagora {

std::string InterfaceLauncherController::LaunchError::message() const {
    switch (case_) {
        case Case::runtimeUnavailable:
            return localized("Интерфейс будет доступен после запуска Stagora.",
                             "The interface will be available once Stagora is running.");
        case Case::browserUnavailable:
            return localized("Не удалось открыть интерфейс Stagora в браузере.",
                             "Couldn’t open the Stagora interface in the browser.");
    }
    // Reached only when case_ holds a value outside the two named cases; the message is then
    // empty.
    return {};
}

InterfaceLauncherController::InterfaceLauncherController(OpenBrowser openBrowser)
    : openBrowser_(std::move(openBrowser)) {}

const std::string& InterfaceLauncherController::packagedAdminURL() {
    // Built on the first call and reused afterwards; C++ initializes a function-local static
    // exactly once, even when several threads call at the same time.
    static const std::string url = "http://" + std::string(GeneratedRuntimeContours::Network::loopbackHost) + ":" +
                                   std::to_string(GeneratedRuntimeContours::defaultPort("web", "packaged")) + "/admin";
    return url;
}

InterfaceLauncherController::OpenBrowser InterfaceLauncherController::defaultOpener() {
    return [](const std::string& url) { return DesktopLauncher::openURI(url); };
}

}  // namespace stagora
