#pragma once

#include <memory>

#include "ScriptedRuntime.h"
#include "Stores/AppStore.h"
#include "TestFolder.h"

namespace stagora::testing {

// A store over a temporary home: its own preferences file and folders, the development bundle,
// and a scripted runtime unless a test asks for the real supervisor.
struct StoreFixture {
    TestFolder home;
    ApplicationPaths paths{home / "data", home / "cache", home / "config" / "REAPER", home / "home"};
    std::shared_ptr<PreferenceStore> preferences =
        std::make_shared<PreferenceStore>(home / "config" / "Stagora" / "preferences.ini");
    std::shared_ptr<ScriptedRuntime> runtime = std::make_shared<ScriptedRuntime>();
    // No REAPER runs for the store's installer and set-up service unless a test says so.
    bool reaperRunning = false;
    // The addresses the store asked a browser to open; no browser is started.
    std::vector<std::string> openedURLs;
    // The real supervisor's waits, when a test shortens them.
    RuntimeSupervisorTimings supervisorTimings{};
    std::chrono::milliseconds reaperPollInterval{2000};

    static ApplicationBundle developmentBundle() {
        return ApplicationBundle(std::filesystem::path(STAGORA_BINARY_DIR) / "Stagora.app");
    }

    std::shared_ptr<AppStore> makeStore(bool scripted = true) {
        AppStore::Environment environment;
        environment.bundle = developmentBundle();
        environment.preferences = preferences;
        environment.paths = paths;
        if (scripted) environment.runtime = runtime;
        environment.reaperRunning = [this] { return reaperRunning; };
        environment.openBrowser = [this](const std::string& url) {
            openedURLs.push_back(url);
            return true;
        };
        environment.supervisorTimings = supervisorTimings;
        environment.reaperPollInterval = reaperPollInterval;
        return AppStore::make(std::move(environment));
    }
};

}  // namespace stagora::testing
