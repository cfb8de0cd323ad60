/*
 * Drives AppStore's module flows against ModulesStore, whose scripted module manager records each
 * call as a string such as "install:vision", "supervisor", "statuses", "partials",
 * "discard:vision" or "catalog", and which tests can hold with gates or latches, make fail, or
 * feed progress and partial sizes. The tests check the order of those calls and the notices and
 * errors the store shows. They also check that only one installation runs at a time, that late or
 * stray progress is dropped, and that a released store is left alone. The last tests race REAPER
 * folder refreshes and the bootstrap, and check that a late or poorer result never replaces a
 * newer one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "AppStoreTestSupport.h"
#include "HeldThreads.h"
#include "Modules/OptionalModuleError.h"
#include "ModulesStoreSupport.h"
#include "ReaperFolderSupport.h"
#include "Support/AppLanguage.h"

using namespace stagora;
using namespace stagora::testing;
namespace fs = std::filesystem;

namespace {

using State = ModuleInstallationState;
using Strings = std::vector<std::string>;

// The notice a paused installation leaves, shared by the pause and quit tests.
const std::string pausedNotice =
    "Download paused. You can continue it from where it stopped; the previous working version is kept.";

}  // namespace

TEST(AppStoreModulesTest, AMissingCoreModuleRefusesTheLanguagePackInBothLanguages) {
    for (auto language : {AppLanguage::en, AppLanguage::ru}) {
        ModulesStore f(language);
        // The refusal must not depend on the statuses: with none loaded, and with the scripted
        // ones, the language pack is refused in the same way.
        for (bool noStatuses : {true, false}) {
            f.store->setOptionalModuleStatuses(noStatuses ? std::vector<ModuleInstallationStatus>{}
                                                          : f.modules->statuses);
            f.store->installOptionalModule(OptionalModuleID::lyricsSyncRu);
            EXPECT_EQ(f.store->errorMessage(), language == AppLanguage::en
                                                   ? "Install “Automatic lyrics sync” first."
                                                   : "Сначала установите модуль «Автосинхронизация текста».");
            // The refusal starts no installation and leaves the store idle.
            EXPECT_TRUE(f.idle());
        }
        turnMain();
        // The manager is never asked, even after a main-loop turn.
        EXPECT_TRUE(f.modules->calls.empty());
    }
}

TEST(AppStoreModulesTest, OneInstallationAtATimeASecondRequestIsDropped) {
    ModulesStore f(AppLanguage::en);
    CancellableGate gate;
    f.modules->holdInstall = &gate;
    // lyricsSync is ready, so lyricsSyncEn's dependency is met and its refusal below can only come
    // from the running installation.
    f.modules->setState(OptionalModuleID::lyricsSync, State::ready);
    f.store->setOptionalModuleStatuses(f.modules->statuses);
    f.store->setErrorMessage("earlier");
    f.store->installOptionalModule(OptionalModuleID::vision);
    EXPECT_EQ(f.store->installingModule(), OptionalModuleID::vision);
    // Starting an install clears the earlier error.
    EXPECT_FALSE(f.store->errorMessage());
    // A module installation shows through installingModule, not isBusy.
    EXPECT_FALSE(f.store->isBusy());
    f.store->installOptionalModule(OptionalModuleID::lyricsSyncEn);
    f.store->installCuesPlugin();
    EXPECT_EQ(f.store->installingModule(), OptionalModuleID::vision);
    turnMain();
    // Only the first request reached the manager; the pack and the plug-in request were dropped,
    // not queued.
    EXPECT_EQ(f.modules->calls, Strings{"install:vision"});
    gate.open();
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.modules->calls.front(), "install:vision");
    EXPECT_EQ(std::count(f.modules->calls.begin(), f.modules->calls.end(), "install:vision"), 1);
    EXPECT_EQ(std::count_if(f.modules->calls.begin(), f.modules->calls.end(),
                            [](const std::string& call) { return call.starts_with("install:"); }),
              1);
}

TEST(AppStoreModulesTest, ASuccessfulInstallShowsProgressThenRefreshesAndTellsByTheRuntimeState) {
    struct Case {
        RuntimeState runtime;
        std::string notice;
    };
    for (const auto& c : std::vector<Case>{
             {RuntimeState::stopped(), "The module is installed and verified to work offline."},
             {RuntimeState::running(812), "The module is installed and verified to work offline. The feature "
                                          "becomes available once the app has prepared it."}}) {
        SCOPED_TRACE(c.notice);
        ModulesStore f(AppLanguage::en);
        f.fixture.runtime->current = c.runtime;
        CancellableGate gate;
        f.modules->holdInstall = &gate;
        // Two reports, 100 then 250 of 1000 bytes; the store must end up showing the last one.
        f.modules->reports = {{OptionalModuleID::vision, 100, 1000, ModuleDownloadProgress::downloadingPhase()},
                              {OptionalModuleID::vision, 250, 1000, ModuleDownloadProgress::downloadingPhase()}};
        // On success the manager's statuses and partial sizes change, and the store must pick up
        // both.
        f.modules->onInstalled = [&](OptionalModuleID id) {
            f.modules->setState(id, State::ready);
            f.modules->partials = {{OptionalModuleID::lyricsSync, 5}};
        };
        f.store->installOptionalModule(OptionalModuleID::vision);
        // Waits until the store shows the 250/1000 report while the gate still holds the install.
        ASSERT_TRUE(runMainUntil([&] { return f.store->moduleDownloadProgress() == f.modules->reports.back(); }));
        EXPECT_TRUE(f.store->moduleInstallationTask());
        gate.open();
        ASSERT_TRUE(f.settle());
        // After success: the runtime refresh, then statuses, then partial sizes.
        EXPECT_EQ(f.modules->calls, (Strings{"install:vision", "supervisor", "statuses", "partials"}));
        EXPECT_EQ(f.store->notice(), c.notice);
        EXPECT_FALSE(f.store->errorMessage());
        EXPECT_FALSE(f.store->moduleDownloadProgress());
        EXPECT_EQ(f.store->optionalModuleStatuses()[3].state, State::ready);
        EXPECT_EQ(f.store->optionalModulePartialBytes(), (std::map<OptionalModuleID, std::int64_t>{{OptionalModuleID::lyricsSync, 5}}));
        // changed is never emitted off the main thread, although progress can be reported from
        // another thread.
        EXPECT_FALSE(f.changedOffMain);
    }
}

TEST(AppStoreModulesTest, AReportThatArrivesAfterItsInstallationEndedIsDropped) {
    ModulesStore f(AppLanguage::en);
    CancellableGate gate;
    f.modules->holdInstall = &gate;
    f.store->installOptionalModule(OptionalModuleID::vision);
    turnMain();
    // The progress callback the store handed to the manager for this installation.
    auto late = f.modules->lastProgress;
    ASSERT_TRUE(late);
    gate.open();
    ASSERT_TRUE(f.settle());

    // Called from another thread after the installation ended: the store must drop it.
    std::thread([late] { late({OptionalModuleID::vision, 900, 1000, "Downloading"}); }).join();
    turnMain();
    EXPECT_FALSE(f.store->moduleDownloadProgress());

    // Nor into the next installation of another module.
    CancellableGate second;
    f.modules->holdInstall = &second;
    f.store->installOptionalModule(OptionalModuleID::lyricsSync);
    turnMain();
    // The old callback, during another module's installation, must not show vision's progress.
    std::thread([late] { late({OptionalModuleID::vision, 950, 1000, "Downloading"}); }).join();
    turnMain();
    EXPECT_FALSE(f.store->moduleDownloadProgress());
    // The current installation's callback is still shown, so the drop above comes from the stale
    // callback and not from a store that ignores all progress.
    f.modules->lastProgress({OptionalModuleID::lyricsSync, 1, 2, "Downloading"});
    EXPECT_TRUE(runMainUntil([&] { return f.store->moduleDownloadProgress().has_value(); }));
    second.open();
    ASSERT_TRUE(f.settle());
}

TEST(AppStoreModulesTest, PauseKeepsThePartialDownloadAndTheNextInstallGoesOn) {
    ModulesStore f(AppLanguage::en);
    CancellableGate gate;
    f.modules->holdInstall = &gate;
    f.store->installOptionalModule(OptionalModuleID::vision);
    turnMain();
    // A zero-byte entry for lyricsSync beside 400 bytes for vision.
    f.modules->partials = {{OptionalModuleID::vision, 400}, {OptionalModuleID::lyricsSync, 0}};
    f.store->moduleInstallationTask()->cancel();
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.store->notice(), pausedNotice);
    EXPECT_FALSE(f.store->errorMessage());
    // A pause asks for statuses and sizes but no runtime refresh.
    EXPECT_EQ(f.modules->calls, (Strings{"install:vision", "statuses", "partials"}));
    // Only vision's 400 bytes remain: the zero-size entry is not kept.
    EXPECT_EQ(f.store->optionalModulePartialBytes(), (std::map<OptionalModuleID, std::int64_t>{{OptionalModuleID::vision, 400}}));

    f.modules->holdInstall = nullptr;
    f.store->installOptionalModule(OptionalModuleID::vision);
    ASSERT_TRUE(f.settle());
    // The second install reaches the manager again, which resumes from its partial.
    EXPECT_EQ(std::count(f.modules->calls.begin(), f.modules->calls.end(), "install:vision"), 2);
    EXPECT_EQ(f.store->notice(), "The module is installed and verified to work offline.");
}

TEST(AppStoreModulesTest, FailuresShowTheManagersTextNeverALinkAndSkipTheRuntimeRefresh) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::string text;
    };
    const std::vector<Case> cases{
        {"corrupt package", std::make_exception_ptr(OptionalModuleError(OptionalModuleError::Case::corruptPackage)),
         "The package checksum or contents don’t match the catalog."},
        {"link in a transfer error",
         std::make_exception_ptr(std::runtime_error("403 for https://cdn.example/p.zip?token=secret")),
         "Couldn’t download the module over HTTPS."},
        {"plain error", std::make_exception_ptr(std::runtime_error("disk went away")), "disk went away"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModulesStore f(AppLanguage::en);
        f.modules->installFailure = c.failure;
        f.store->installOptionalModule(OptionalModuleID::vision);
        ASSERT_TRUE(f.settle());
        EXPECT_EQ(f.store->errorMessage(), c.text);
        EXPECT_FALSE(f.store->notice());
        // Every failure still refreshes statuses and sizes but never the runtime.
        EXPECT_EQ(f.modules->calls, (Strings{"install:vision", "statuses", "partials"}));
    }
}

TEST(AppStoreModulesTest, AStoreReleasedDuringTheDownloadIsLeftAlone) {
    ModulesStore f(AppLanguage::en);
    CancellableGate gate;
    f.modules->holdInstall = &gate;
    f.store->installOptionalModule(OptionalModuleID::vision);
    turnMain();
    std::weak_ptr<AppStore> weak = f.store;
    f.store.reset();
    // The running installation holds no strong reference to the store, since releasing the test's
    // pointer frees it.
    EXPECT_TRUE(weak.expired());
    gate.open();
    turnMain(std::chrono::milliseconds(100));
    // Once the gate opens, the ending installation makes no more manager calls on the released
    // store.
    EXPECT_EQ(f.modules->calls, Strings{"install:vision"});
}

TEST(AppStoreModulesTest, DiscardingPausesARunningDownloadFirstAndAlwaysRefreshesTheSizes) {
    {
        SCOPED_TRACE("while the module downloads");
        ModulesStore f(AppLanguage::en);
        CancellableGate gate;
        f.modules->holdInstall = &gate;
        // vision has 400 bytes kept, which the discard must clear from the store.
        f.modules->partials = {{OptionalModuleID::vision, 400}};
        f.store->installOptionalModule(OptionalModuleID::vision);
        turnMain();
        MainTask<void> discarding = f.store->discardModuleDownload(OptionalModuleID::vision);
        ASSERT_TRUE(runMainUntil([&] { return discarding.done(); }));
        turnMain();
        EXPECT_TRUE(f.idle());
        EXPECT_EQ(f.store->notice(), "The downloaded part of the module was removed.");
        EXPECT_TRUE(f.store->optionalModulePartialBytes().empty());
        const auto& calls = f.modules->calls;
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[0], "install:vision");
        // The paused installation has ended before the partial file goes.
        auto discard = std::find(calls.begin(), calls.end(), "discard:vision");
        auto statuses = std::find(calls.begin(), calls.end(), "statuses");
        ASSERT_NE(discard, calls.end());
        // statuses are read before the discard, so the paused installation has ended before its
        // partial is deleted.
        EXPECT_LT(statuses, discard);
    }
    {
        SCOPED_TRACE("nothing installing; then a failing removal");
        ModulesStore f(AppLanguage::en);
        f.modules->partials = {{OptionalModuleID::lyricsSync, 10}, {OptionalModuleID::vision, 400}};
        MainTask<void> discarding = f.store->discardModuleDownload(OptionalModuleID::vision);
        ASSERT_TRUE(runMainUntil([&] { return discarding.done(); }));
        // With nothing installing, the discard goes straight to the manager and then rereads the
        // sizes.
        EXPECT_EQ(f.modules->calls, (Strings{"discard:vision", "partials"}));
        // Only vision's partial is gone; lyricsSync's 10 bytes stay.
        EXPECT_EQ(f.store->optionalModulePartialBytes(), (std::map<OptionalModuleID, std::int64_t>{{OptionalModuleID::lyricsSync, 10}}));

        // The next discard fails, and the manager's size for vision is set to 7 to see whether
        // sizes are still reread.
        f.modules->discardFailure = std::make_exception_ptr(OptionalModuleError(OptionalModuleError::Case::unsafePath));
        f.modules->partials[OptionalModuleID::vision] = 7;
        f.store->setNotice(std::nullopt);
        MainTask<void> failing = f.store->discardModuleDownload(OptionalModuleID::vision);
        ASSERT_TRUE(runMainUntil([&] { return failing.done(); }));
        EXPECT_EQ(f.store->errorMessage(), "The installation folder failed the security check.");
        EXPECT_FALSE(f.store->notice());
        // The sizes are reread even after the failure, now showing 7.
        EXPECT_EQ(f.store->optionalModulePartialBytes().at(OptionalModuleID::vision), 7);
    }
}

TEST(AppStoreModulesTest, ThePlugInIsCopiedFromItsModuleWithTheNoticeItsOutcomeCalls) {
    const std::string installed =
        "The Stagora Cues plug-in is installed in the VST3 folder. Re-scan plug-ins in REAPER.";
    {
        SCOPED_TRACE("module ready: only the copy, busy meanwhile");
        ModulesStore f(AppLanguage::en);
        // A plug-in module, version "1.0", set up by the fixture so it has a plug-in bundle to
        // copy from.
        f.pluginModule(OptionalModuleID::cuesVst3, "1.0");
        f.modules->setState(OptionalModuleID::cuesVst3, State::ready);
        f.store->setOptionalModuleStatuses(f.modules->statuses);
        f.store->installCuesPlugin();
        EXPECT_TRUE(f.store->isBusy());
        EXPECT_FALSE(f.store->installingModule());
        ASSERT_TRUE(runMainUntil([&] { return !f.store->isBusy(); }));
        EXPECT_EQ(f.store->notice(), installed);
        EXPECT_TRUE(fs::exists(f.fixture.paths.vst3() / "Stagora Cues.vst3" / "Contents" / "Info.plist"));
        // No install call: a ready module is only copied.
        for (const auto& call : f.modules->calls) EXPECT_FALSE(call.starts_with("install:")) << call;
    }
    {
        SCOPED_TRACE("module missing: downloaded, then copied");
        ModulesStore f(AppLanguage::en);
        // Installing the module lays down its plug-in and marks it ready, so the copy can follow.
        f.modules->onInstalled = [&](OptionalModuleID id) {
            f.pluginModule(id, "2.0");
            f.modules->setState(id, State::ready);
        };
        f.store->installLooperPlugin();
        EXPECT_EQ(f.store->installingModule(), OptionalModuleID::looperVst3);
        ASSERT_TRUE(f.settle());
        EXPECT_EQ(f.store->notice(),
                  "The Stagora Looper plug-in is installed in the VST3 folder. Re-scan plug-ins in REAPER.");
        EXPECT_TRUE(fs::exists(f.fixture.paths.vst3() / "Stagora Looper.vst3"));
        // The manager's id for the looper module is "looper-vst3".
        EXPECT_EQ(f.modules->calls.front(), "install:looper-vst3");
        EXPECT_FALSE(f.store->isBusy());
    }
    {
        SCOPED_TRACE("REAPER running over an older copy: deferred");
        ModulesStore f(AppLanguage::en);
        f.pluginModule(OptionalModuleID::cuesVst3, "3.0");
        const fs::path older = f.fixture.paths.vst3() / "Stagora Cues.vst3" / "Contents";
        fs::create_directories(older);
        // A different plug-in already in the VST3 folder while reaperRunning is set: the copy is
        // deferred with a notice, not reported as an error.
        TestFolder::write(older / "Info.plist", "<plist><dict></dict></plist>");
        f.fixture.reaperRunning = true;
        f.modules->setState(OptionalModuleID::cuesVst3, State::ready);
        f.store->setOptionalModuleStatuses(f.modules->statuses);
        f.store->installCuesPlugin();
        ASSERT_TRUE(runMainUntil([&] { return !f.store->isBusy(); }));
        EXPECT_EQ(f.store->notice(), "The plug-in is downloaded. Quit REAPER and click “Set up REAPER” to replace "
                                     "the installed version.");
        EXPECT_FALSE(f.store->errorMessage());
    }
    {
        SCOPED_TRACE("a module without the bundle");
        ModulesStore f(AppLanguage::en);
        // The module's root is an empty folder, so no plug-in bundle is found in it.
        f.modules->roots[OptionalModuleID::cuesVst3] = f.fixture.home / "empty-module";
        fs::create_directories(f.fixture.home / "empty-module");
        f.modules->setState(OptionalModuleID::cuesVst3, State::ready);
        f.store->setOptionalModuleStatuses(f.modules->statuses);
        f.store->installCuesPlugin();
        ASSERT_TRUE(runMainUntil([&] { return !f.store->isBusy(); }));
        EXPECT_EQ(f.store->errorMessage(), "The module is downloaded, but the Stagora Cues plug-in was not found in "
                                           "it. Remove the module and install it again.");
    }
}

TEST(AppStoreModulesTest, ACatalogRefreshUpdatesOnlyWhenANewerCatalogWasAccepted) {
    for (bool accepted : {false, true}) {
        SCOPED_TRACE(accepted ? "accepted" : "unchanged");
        ModulesStore f(AppLanguage::en);
        // Whether the scripted catalog fetch accepts a newer catalog.
        f.modules->catalogAccepted = accepted;
        f.modules->setState(OptionalModuleID::vision, State::ready);
        f.modules->partials = {{OptionalModuleID::vision, 3}};
        const auto before = f.store->optionalModuleStatuses();
        MainTask<void> refreshing = f.store->refreshModuleCatalog();
        ASSERT_TRUE(runMainUntil([&] { return refreshing.done(); }));
        if (accepted) {
            // Only an accepted catalog leads to the runtime refresh and the reread of statuses and
            // sizes.
            EXPECT_EQ(f.modules->calls, (Strings{"catalog", "supervisor", "statuses", "partials"}));
            EXPECT_EQ(f.store->optionalModuleStatuses(), f.modules->statuses);
            EXPECT_EQ(f.store->optionalModulePartialBytes().size(), 1u);
        } else {
            EXPECT_EQ(f.modules->calls, Strings{"catalog"});
            EXPECT_EQ(f.store->optionalModuleStatuses(), before);
            // The sizes stay empty because they were never read.
            EXPECT_TRUE(f.store->optionalModulePartialBytes().empty());
        }
        EXPECT_FALSE(f.store->notice());
        EXPECT_FALSE(f.store->errorMessage());
    }
    {
        SCOPED_TRACE("store released while the catalog is fetched");
        ModulesStore f(AppLanguage::en);
        f.modules->catalogAccepted = true;
        Latch hold;
        // The catalog fetch is held until the store is released.
        f.modules->holdCatalog = &hold;
        [[maybe_unused]] MainTask<void> refreshing = f.store->refreshModuleCatalog();
        f.store.reset();
        hold.open();
        turnMain();
        // The released store asks nothing after the fetch ends.
        EXPECT_EQ(f.modules->calls, Strings{"catalog"});
    }
}

TEST(AppStoreModulesTest, QuittingPausesARunningDownloadWithoutWaitingForIt) {
    ModulesStore f(AppLanguage::en);
    CancellableGate gate;
    f.modules->holdInstall = &gate;
    f.store->installOptionalModule(OptionalModuleID::vision);
    turnMain();
    // A copy of the running task, kept to check it after the quit request.
    MainTask<void> installation = *f.store->moduleInstallationTask();
    MainTask<bool> quitting = f.store->prepareForApplicationTermination();
    // The quit request cancels the installation at once, before its own task is run.
    EXPECT_TRUE(installation.isCancelled());
    ASSERT_TRUE(runMainUntil([&] { return quitting.done(); }));
    // Quitting may go on, which the true result signals.
    EXPECT_TRUE(quitting.result());
    ASSERT_TRUE(f.settle());
    // The cancelled installation ends as a pause, keeping its partial.
    EXPECT_EQ(f.store->notice(), pausedNotice);
}

TEST(AppStoreModulesTest, ARefreshOfTheFolderChosenBeforeThatEndsLateIsNotShown) {
    ModulesStore f(AppLanguage::en);
    writeReaperFiles(f.fixture.paths.reaperResource());
    const fs::path chosen = f.fixture.home / "Portable REAPER";
    writeReaperFiles(chosen);
    // The first refresh still reads the default folder when the user picks another one.
    Latch held;
    // Holds the next read of a REAPER folder, which is the refresh's read of the default one.
    f.modules->holdNextRoot = &held;
    MainTask<void> late = f.store->refreshInstallation();
    MainTask<void> selecting = f.store->selectReaperResource(chosen);
    ASSERT_TRUE(runMainUntil([&] { return selecting.done(); }));
    ASSERT_TRUE(f.store->reaperSetupReport());
    // The chosen folder is shown while the default folder's refresh is still held.
    EXPECT_EQ(f.store->reaperSetupReport()->resourceDirectory, chosen);
    held.open();
    ASSERT_TRUE(runMainUntil([&] { return late.done(); }));
    // The late refresh finished but replaced neither the chosen folder nor its report.
    EXPECT_EQ(f.store->reaperResourceURL(), chosen);
    EXPECT_EQ(f.store->reaperSetupReport()->resourceDirectory, chosen);
}

TEST(AppStoreModulesTest, TheBootstrapsFirstLookNeverReplacesTheFullerPictureOfARefresh) {
    ModulesStore f(AppLanguage::en);
    writeReaperFiles(f.fixture.paths.reaperResource());
    // With the Cues module installed, a refresh finds the plug-in's source; the bootstrap's
    // quick first look does not ask the modules and finds none.
    f.pluginModule(OptionalModuleID::cuesVst3, "1.0.0");
    using Case = ComponentInstallationState::Case;
    // Each distinct state shown for the Cues plug-in, with consecutive repeats dropped.
    std::vector<Case> cues;
    auto recording = f.store->changed().connect([&] {
        for (const auto& result : f.store->componentResults()) {
            if (result.component != BundledComponent::cuesPlugin) continue;
            if (cues.empty() || cues.back() != result.state.kind()) cues.push_back(result.state.kind());
        }
    });
    MainTask<void> refreshing;
    MainTask<void> bootstrapping;
    {
        // One thread of the pool reads for everyone, in the order asked: the refresh asked
        // before the bootstrap, so it ends first.
        HeldThreads pool(f.store->coreLoop().blockingPool().get_executor(), 4);
        ASSERT_TRUE(pool.held());
        refreshing = f.store->refreshInstallation();
        bootstrapping = f.store->bootstrap();
        turnMain();
        // One pool thread is released, and it runs the queued reads one at a time in the order
        // they were asked.
        pool.letOneGo();
        ASSERT_TRUE(runMainUntil([&] { return refreshing.done() && bootstrapping.done(); }));
        // The refresh the bootstrap started beside it ends last.
        ASSERT_TRUE(runMainUntil([&] { return std::count(f.modules->calls.begin(), f.modules->calls.end(), "partials") >= 1; }));
        turnMain(std::chrono::milliseconds(200));
    }
    recording.disconnect();
    ASSERT_FALSE(cues.empty());
    // The last state shown is the refresh's, which found the plug-in's source.
    EXPECT_NE(cues.back(), Case::unavailable);
    // Once the fuller picture was shown, the first look never came back over it.
    const auto fuller = std::find_if(cues.begin(), cues.end(), [](Case c) { return c != Case::unavailable; });
    // No unavailable state follows the first state that found it.
    EXPECT_EQ(std::find(fuller, cues.end(), Case::unavailable), cues.end());
}
