#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/HttpClient.h"
#include "Runtime/RuntimeInterfaceSettingsError.h"
#include "Support/AppLanguage.h"

namespace stagora {

// Reads and sets the default interface language of a runtime on this machine through
// its settings API. It speaks only to loopback addresses; every failure is a
// RuntimeInterfaceSettingsError, except cancellation, which stays CancellationError.
// An immutable value: copies may be used from any task.
class RuntimeInterfaceSettingsClient {
public:
    static constexpr std::chrono::milliseconds defaultRequestTimeout{3000};
    static constexpr std::size_t maximumBodyBytes = 262'144;

    // Nothing when the address is not http(s) on 127.0.0.1, localhost or ::1, or carries
    // user information. The default transport is one client shared by the whole process.
    static std::optional<RuntimeInterfaceSettingsClient> make(std::string_view runtimeURL);
    static std::optional<RuntimeInterfaceSettingsClient> make(std::string_view runtimeURL,
                                                              std::shared_ptr<HttpClient> transport,
                                                              std::chrono::milliseconds requestTimeout = defaultRequestTimeout);

    // The runtime address's path is replaced; scheme, host and port stay.
    const std::string& settingsURL() const { return settingsURL_; }
    const std::string& interfaceURL() const { return interfaceURL_; }

    // The runtime's default language; nothing when its settings have no interface section.
    asio::awaitable<std::optional<AppLanguage>> fetchDefaultLanguage() const;
    // Asks the runtime to use `language` and returns the language it confirms, which may
    // differ from the one sent.
    asio::awaitable<AppLanguage> updateDefaultLanguage(AppLanguage language) const;

private:
    RuntimeInterfaceSettingsClient(std::string settingsURL, std::string interfaceURL,
                                   std::shared_ptr<HttpClient> transport, std::chrono::milliseconds requestTimeout);

    asio::awaitable<std::string> send(HttpRequest request) const;
    static std::optional<AppLanguage> defaultLanguage(std::string_view settings);

    std::string settingsURL_;
    std::string interfaceURL_;
    std::shared_ptr<HttpClient> transport_;
    std::chrono::milliseconds requestTimeout_;
};

}  // namespace stagora
