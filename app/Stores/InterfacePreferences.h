#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sigc++/sigc++.h>

#include "Runtime/RuntimeInterfaceSettingsClient.h"
#include "Stores/MainTask.h"
#include "Stores/PreferenceStore.h"
#include "Support/AppLanguage.h"

namespace stagora {

class CoreLoop;

enum class AppAppearance { system, light, dark };

std::string_view rawValue(AppAppearance appearance);
std::optional<AppAppearance> appAppearanceFromRawValue(std::string_view raw);

// The window's appearance and interface language. The language is shared with the runtime's web
// interface: a choice is applied in the window at once and kept pending until the runtime
// confirms it. Main thread only; `changed` is emitted after any published field changed.
class InterfacePreferences {
public:
    static constexpr const char* appearanceKey = "Stagora.Appearance.v1";
    static constexpr const char* languageKey = "Stagora.InterfaceLanguage.v1";
    static constexpr const char* pendingLanguageKey = "Stagora.InterfaceLanguage.Pending.v1";

    using ApplyAppearance = std::function<void(AppAppearance)>;
    using RuntimeClient = std::function<std::optional<RuntimeInterfaceSettingsClient>()>;

    // `loop` runs the requests to the runtime.
    InterfacePreferences(std::shared_ptr<PreferenceStore> defaults, CoreLoop& loop,
                         ApplyAppearance applyAppearance = defaultAppearanceApplier());

    // Sets GTK's prefer-dark setting: dark sets it, light clears it, system restores the value
    // GTK had when the first appearance was applied. Does nothing without a display.
    static ApplyAppearance defaultAppearanceApplier();
    static std::optional<AppLanguage> storedLanguage(const PreferenceStore& defaults, const std::string& key);

    AppAppearance appearance() const { return appearance_; }
    void setAppearance(AppAppearance appearance);
    AppLanguage language() const { return language_; }
    std::optional<AppLanguage> pendingLanguage() const { return pendingLanguage_; }
    bool isSyncingLanguage() const { return isSyncingLanguage_; }
    const std::optional<std::string>& languageError() const { return languageError_; }

    RuntimeClient runtimeClient = [] { return std::optional<RuntimeInterfaceSettingsClient>(); };
    std::function<void(AppLanguage)> languageDidChange;

    sigc::signal<void()>& changed() { return changed_; }

    MainTask<void> chooseLanguage(AppLanguage language);
    MainTask<void> syncWithRuntime();

private:
    void apply(AppLanguage language);
    MainTask<void> sync(RuntimeInterfaceSettingsClient client);
    void reportFailure(std::exception_ptr failure);

    std::shared_ptr<PreferenceStore> defaults_;
    CoreLoop& loop_;
    ApplyAppearance applyAppearance_;
    AppAppearance appearance_ = AppAppearance::system;
    AppLanguage language_ = AppLanguage::current();
    std::optional<AppLanguage> pendingLanguage_;
    bool isSyncingLanguage_ = false;
    std::optional<std::string> languageError_;
    bool needsAnotherSync_ = false;
    sigc::signal<void()> changed_;
};

}  // namespace stagora
