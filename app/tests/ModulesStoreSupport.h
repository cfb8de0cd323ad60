/*
 * Builds an AppStore over a StoreFixture's temporary home, with a ScriptedModules standing in as
 * the module manager and the supervisor's refresh recorded as "supervisor" in that manager's
 * calls. Members are constructed in the order declared: the language scope first, then the fixture
 * the environment copies from, then the store. The changed signal is watched so a test can tell
 * whether the store ever notified from a thread other than the constructing one. idle, settle and
 * pluginModule let a test wait for an installation to end and give a plug-in module its files.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <thread>

#include "AppStoreTestSupport.h"
#include "LanguageScope.h"
#include "ScriptedModules.h"
#include "Support/AppLanguage.h"

namespace stagora::testing {

// A store over a temporary home with a scripted module manager and a recorded runtime refresh.
struct ModulesStore {
    LanguageScope language;
    StoreFixture fixture;
    // Every status starts as available and is copied into the store before the constructor
    // returns.
    std::shared_ptr<ScriptedModules> modules = std::make_shared<ScriptedModules>();
    std::shared_ptr<AppStore> store;
    std::thread::id mainThread = std::this_thread::get_id();
    bool changedOffMain = false;
    sigc::connection changedConnection;

    explicit ModulesStore(AppLanguage chosen) : language(chosen) {
        modules->statuses = ScriptedModules::allIn(ModuleInstallationState::available);
        AppStore::Environment environment;
        environment.bundle = StoreFixture::developmentBundle();
        environment.preferences = fixture.preferences;
        environment.paths = fixture.paths;
        environment.runtime = fixture.runtime;
        // Captures this, so each call reads the fixture's current flag and a test can switch
        // REAPER on or off later.
        environment.reaperRunning = [this] { return fixture.reaperRunning; };
        environment.optionalModules = modules->operations();
        // A weak pointer, so a refresh that runs after the modules object is gone records nothing
        // and touches no freed memory.
        std::weak_ptr<ScriptedModules> weak = modules;
        environment.refreshOptionalModules = [weak]() -> MainTask<void> {
            if (auto self = weak.lock()) self->calls.push_back("supervisor");
            co_return;
        };
        store = AppStore::make(std::move(environment));
        store->setOptionalModuleStatuses(modules->statuses);
        // The handler captures this, which is why the destructor disconnects it and why copying is
        // deleted.
        changedConnection = store->changed().connect([this] {
            if (std::this_thread::get_id() != mainThread) changedOffMain = true;
        });
    }
    ~ModulesStore() { changedConnection.disconnect(); }
    ModulesStore(const ModulesStore&) = delete;
    ModulesStore& operator=(const ModulesStore&) = delete;

    // Idle means no module is marked as installing and no installation task is held, in either
    // order of clearing.
    bool idle() const { return !store->installingModule() && !store->moduleInstallationTask(); }
    // Waits for the installation to end and for the partial sizes it refreshes afterwards.
    bool settle() {
        // turnMain runs even when the wait timed out. The return value reports only whether idle
        // was reached.
        bool ended = runMainUntil([&] { return idle(); });
        turnMain();
        return ended;
    }
    // A plug-in bundle as a module carries it, with its version.
    std::filesystem::path pluginModule(OptionalModuleID id, const std::string& version) {
        // The root is home/modules/<raw id>. The bundle folder inside it takes the name from
        // pluginBundleName, which is dereferenced, so the ID must be one that has a bundle name.
        const std::filesystem::path root = fixture.home / "modules" / std::string(rawValue(id));
        const std::filesystem::path bundle = root / std::string(*pluginBundleName(id)) / "Contents";
        std::filesystem::create_directories(bundle);
        TestFolder::write(bundle / "Info.plist",
                          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
                          "<string>" + version + "</string></dict></plist>");
        // Registering the root is what makes the scripted manager report this folder for the
        // module.
        modules->roots[id] = root;
        return root;
    }
};

}  // namespace stagora::testing
