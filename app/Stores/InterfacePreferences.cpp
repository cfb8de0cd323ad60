/*
 * Keeps the window's appearance and interface language and stores both in the PreferenceStore,
 * along with a pending language choice. chooseLanguage saves the choice as pending, applies it at
 * once, then calls syncWithRuntime. syncWithRuntime runs one loop at a time, repeating a pass
 * while new requests arrive. Each pass (sync) either sends the pending choice to the runtime or
 * reads the runtime's default, and it applies a reply only if no newer choice has replaced it.
 * Failures go to reportFailure, and changed_ is emitted after each published change.
 */
#include "Stores/InterfacePreferences.h"

#include <gtk/gtk.h>

#include "Platform/CoreLoop.h"

namespace stagora {

std::string_view rawValue(AppAppearance appearance) {
    switch (appearance) {
        case AppAppearance::system: return "system";
        case AppAppearance::light: return "light";
        case AppAppearance::dark: return "dark";
    }
    return {};
}

// Checks the three cases in turn; unknown text gives nullopt, and the constructor then falls back
// to system.
std::optional<AppAppearance> appAppearanceFromRawValue(std::string_view raw) {
    for (auto appearance : {AppAppearance::system, AppAppearance::light, AppAppearance::dark}) {
        if (rawValue(appearance) == raw) return appearance;
    }
    return std::nullopt;
}

InterfacePreferences::ApplyAppearance InterfacePreferences::defaultAppearanceApplier() {
    return [](AppAppearance appearance) {
        GtkSettings* settings = gtk_settings_get_default();
        if (!settings) return;
        // What GTK chose before we touched it is what "system" goes back to.
        static const gboolean systemValue = [settings] {
            gboolean value = FALSE;
            g_object_get(settings, "gtk-application-prefer-dark-theme", &value, nullptr);
            return value;
        }();
        gboolean dark = appearance == AppAppearance::dark    ? TRUE
                        : appearance == AppAppearance::light ? FALSE
                                                             : systemValue;
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    };
}

std::optional<AppLanguage> InterfacePreferences::storedLanguage(const PreferenceStore& defaults,
                                                                const std::string& key) {
    auto text = defaults.string(key);
    if (!text) return std::nullopt;
    return AppLanguage::fromRawValue(*text);
}

InterfacePreferences::InterfacePreferences(std::shared_ptr<PreferenceStore> defaults, CoreLoop& loop,
                                           ApplyAppearance applyAppearance)
    : defaults_(std::move(defaults)), loop_(loop), applyAppearance_(std::move(applyAppearance)) {
    if (auto text = defaults_->string(appearanceKey)) appearance_ = appAppearanceFromRawValue(*text).value_or(AppAppearance::system);
    language_ = AppLanguage::current();
    // A choice still pending from an earlier run is kept, so the next sync sends it again.
    pendingLanguage_ = storedLanguage(*defaults_, pendingLanguageKey);
    if (applyAppearance_) applyAppearance_(appearance_);
}

void InterfacePreferences::setAppearance(AppAppearance appearance) {
    appearance_ = appearance;
    defaults_->setString(appearanceKey, std::string(rawValue(appearance)));
    if (applyAppearance_) applyAppearance_(appearance);
    changed_.emit();
}

void InterfacePreferences::apply(AppLanguage language) {
    // The key is written even when the language is unchanged; the early return only skips the
    // signal and the callback.
    defaults_->setString(languageKey, std::string(language.rawValue()));
    if (language_ == language) return;
    // The current language first, so that every text picked during the redraw is already new.
    AppLanguage::setCurrent(language);
    language_ = language;
    changed_.emit();
    if (languageDidChange) languageDidChange(language);
}

MainTask<void> InterfacePreferences::chooseLanguage(AppLanguage language) {
    languageError_.reset();
    pendingLanguage_ = language;
    // Saved before it is applied, so the choice survives a restart until the runtime confirms it.
    defaults_->setString(pendingLanguageKey, std::string(language.rawValue()));
    changed_.emit();
    apply(language);
    MainTask<void> syncing = syncWithRuntime();
    co_await syncing;
}

MainTask<void> InterfacePreferences::syncWithRuntime() {
    // A call made while a pass is running only raises the flag and returns at once. The running
    // loop then does one more pass, so two calls during one pass still add a single pass.
    if (isSyncingLanguage_) {
        needsAnotherSync_ = true;
        co_return;
    }
    isSyncingLanguage_ = true;
    changed_.emit();
    while (true) {
        needsAnotherSync_ = false;
        auto client = runtimeClient ? runtimeClient() : std::nullopt;
        // With no client the loop ends and any pending choice stays saved for a later sync.
        if (!client) break;
        MainTask<void> pass = sync(*client);
        co_await pass;
        if (!needsAnotherSync_) break;
    }
    isSyncingLanguage_ = false;
    changed_.emit();
}

// Cancellation is silent; every other failure stores a message and emits changed.
void InterfacePreferences::reportFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        return;
    } catch (const RuntimeInterfaceSettingsError& error) {
        // An unreachable runtime leaves a previous text in place.
        if (error.kind() == RuntimeInterfaceSettingsError::Case::unreachable) return;
        languageError_ = error.message();
    } catch (const Error& error) {
        languageError_ = error.message();
    } catch (const std::exception& error) {
        languageError_ = error.what();
    }
    changed_.emit();
}

MainTask<void> InterfacePreferences::sync(RuntimeInterfaceSettingsClient client) {
    std::exception_ptr failure;
    try {
        if (auto pending = pendingLanguage_) {
            asio::awaitable<AppLanguage> update = client.updateDefaultLanguage(*pending);
            AppLanguage confirmed = co_await awaitCore(loop_, std::move(update));
            // If the user picked another language while this request was in flight, the reply is
            // stale; the newer choice stays pending, and the extra pass requested by its own
            // syncWithRuntime call sends it.
            if (pendingLanguage_ == pending) {
                pendingLanguage_.reset();
                defaults_->remove(pendingLanguageKey);
                apply(confirmed);
                languageError_.reset();
                changed_.emit();
            }
            co_return;
        }
        asio::awaitable<std::optional<AppLanguage>> fetch = client.fetchDefaultLanguage();
        std::optional<AppLanguage> runtimeDefault = co_await awaitCore(loop_, std::move(fetch));
        if (runtimeDefault) {
            // A pending choice wins over the runtime's default, which is then ignored.
            if (!pendingLanguage_) {
                apply(*runtimeDefault);
                languageError_.reset();
                changed_.emit();
            }
        } else if (language_ == AppLanguage::en) {
            asio::awaitable<AppLanguage> update = client.updateDefaultLanguage(language_);
            AppLanguage confirmed = co_await awaitCore(loop_, std::move(update));
            if (!pendingLanguage_) {
                apply(confirmed);
                languageError_.reset();
                changed_.emit();
            }
        } else {
            languageError_.reset();
            changed_.emit();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) reportFailure(failure);
}

}  // namespace stagora
