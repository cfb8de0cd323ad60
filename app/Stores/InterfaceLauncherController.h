#pragma once

#include <functional>
#include <string>

#include "Support/Error.h"

namespace stagora {

// Opens the runtime's administration page in the user's browser.
class InterfaceLauncherController {
public:
    // Hands an address to the browser; true when the system accepted to open it.
    using OpenBrowser = std::function<bool(const std::string& url)>;

    class LaunchError final : public Error {
    public:
        enum class Case { runtimeUnavailable, browserUnavailable };
        explicit LaunchError(Case kind) : case_(kind) {}
        Case kind() const { return case_; }
        std::string message() const override;
        std::string typeName() const override { return "InterfaceLauncherController.LaunchError"; }

    private:
        Case case_;
    };

    // The default opener asks the desktop for the address's default handler.
    explicit InterfaceLauncherController(OpenBrowser openBrowser = defaultOpener());

    // http://<loopback host>:<packaged web port>/admin, built once from the contract tables.
    static const std::string& packagedAdminURL();
    static OpenBrowser defaultOpener();

    bool openBrowser(const std::string& url) const { return openBrowser_(url); }

private:
    OpenBrowser openBrowser_;
};

}  // namespace stagora
