#pragma once

#include <string>

namespace stagora {

// Where a component stands; `deferred` and `failed` carry their message.
class ComponentInstallationState {
public:
    enum class Case { deferred, failed, bundled, available, installed, alreadyInstalled, ready, unavailable };

    // Not done because REAPER is running.
    static ComponentInstallationState deferred(std::string message) { return {Case::deferred, std::move(message)}; }
    static ComponentInstallationState failed(std::string message) { return {Case::failed, std::move(message)}; }
    // The runtime payload inside the application bundle is present.
    static ComponentInstallationState bundled() { return {Case::bundled, {}}; }
    // The source is present; the component is not installed.
    static ComponentInstallationState available() { return {Case::available, {}}; }
    // Installed or replaced by this run.
    static ComponentInstallationState installed() { return {Case::installed, {}}; }
    static ComponentInstallationState alreadyInstalled() { return {Case::alreadyInstalled, {}}; }
    static ComponentInstallationState ready() { return {Case::ready, {}}; }
    // The installation source is missing.
    static ComponentInstallationState unavailable() { return {Case::unavailable, {}}; }

    Case kind() const { return case_; }
    const std::string& text() const { return text_; }

    friend bool operator==(const ComponentInstallationState&, const ComponentInstallationState&) = default;

private:
    ComponentInstallationState(Case kind, std::string text) : case_(kind), text_(std::move(text)) {}
    Case case_;
    std::string text_;
};

}  // namespace stagora
