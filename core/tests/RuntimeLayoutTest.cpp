/*
 * These tests check how runtime file locations are derived. BundledRuntimeLayout builds every path
 * under a Runtime root, taken from the bundle's reported resource folder or from
 * Contents/Resources. FullPackRuntimeLayout chooses between an installed root and a bundled
 * development root by whether an executable python program exists there.
 * ApplicationBundle::containing recognizes a program placed in Contents/MacOS. RuntimeState
 * equality compares both the case and its payload. Layouts compare by normalized paths, so dot
 * segments and trailing separators do not make two layouts differ.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Models/BundledRuntimeLayout.h"
#include "Models/FullPackRuntimeLayout.h"
#include "Models/RuntimeState.h"
#include "Platform/ApplicationBundle.h"
#include "TestFolder.h"

using namespace stagora;
namespace fs = std::filesystem;

namespace {

// Parent folders are created first so the stream can open. The mode is then set exactly, because
// executability is what the layout tests probe.
void writeFile(const fs::path& path, fs::perms mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, mode);
}

}  // namespace

TEST(RuntimeLayoutTest, BundledLayoutDerivesEveryPathFromItsRoot) {
    ApplicationBundle bundle("/opt/Stagora.app");  // reports no resource folder
    EXPECT_EQ(bundle.infoPlist(), fs::path("/opt/Stagora.app/Contents/Info.plist"));
    // With no reported resource folder, live falls back to root/Contents/Resources and appends
    // Runtime to it.
    BundledRuntimeLayout layout = BundledRuntimeLayout::live(bundle);
    const std::pair<fs::path, const char*> members[] = {
        {layout.root(), "/opt/Stagora.app/Contents/Resources/Runtime"},
        {layout.nodeExecutable(), "/opt/Stagora.app/Contents/Resources/Runtime/node/bin/node"},
        {layout.serverEntrypoint(), "/opt/Stagora.app/Contents/Resources/Runtime/server/index.js"},
        {layout.webDistribution(), "/opt/Stagora.app/Contents/Resources/Runtime/web"},
        {layout.executableSearchPath(), "/opt/Stagora.app/Contents/Resources/Runtime/bin"},
        {layout.karaokePresenterExecutable(), "/opt/Stagora.app/Contents/Resources/Runtime/bin/StagoraKaraokePresenter"},
        {layout.videoRendererExecutable(), "/opt/Stagora.app/Contents/Resources/Runtime/bin/StagoraVideoRenderer"},
        {layout.audioToolExecutable(), "/opt/Stagora.app/Contents/Resources/Runtime/bin/StagoraAudioTool"},
        {layout.workerCode(), "/opt/Stagora.app/Contents/Resources/Worker"},
    };
    for (const auto& [actual, expected] : members) EXPECT_EQ(actual, fs::path(expected));

    // A reported resource folder wins over the conventional one.
    ApplicationBundle reporting("/b/Stagora.app", "/elsewhere/Res");
    EXPECT_EQ(BundledRuntimeLayout::live(reporting).root(), fs::path("/elsewhere/Res/Runtime"));
    // Worker sits beside Runtime under the same resource folder, not inside it.
    EXPECT_EQ(BundledRuntimeLayout::live(reporting).workerCode(), fs::path("/elsewhere/Res/Worker"));

    // "/r/Runtime/../Runtime/" normalizes to "/r/Runtime", so the two layouts are equal.
    EXPECT_EQ(BundledRuntimeLayout("/r/Runtime/../Runtime/"), BundledRuntimeLayout("/r/Runtime"));
    EXPECT_NE(BundledRuntimeLayout("/r/Runtime"), BundledRuntimeLayout("/r/Other"));
}

TEST(RuntimeLayoutTest, FullPackLayoutPrefersAnInstalledExecutablePython) {
    TestFolder top;
    // The first argument is the data folder; installedRoot lies at Components/Full/current below
    // it.
    ApplicationPaths paths(top.path() / "data/Stagora", top.path() / "cache", top.path() / "cfg/REAPER", top.path());
    ApplicationBundle bundle(top.path() / "Stagora.app");
    FullPackRuntimeLayout layout = FullPackRuntimeLayout::live(paths, bundle);
    EXPECT_EQ(layout.installedRoot(), top.path() / "data/Stagora/Components/Full/current");
    EXPECT_EQ(layout.bundledDevelopmentRoot(), top.path() / "Stagora.app/Contents/Resources/FullPack");
    EXPECT_EQ(FullPackRuntimeLayout::pythonExecutable("/p"), fs::path("/p/python/bin/python3"));
    EXPECT_EQ(FullPackRuntimeLayout::executableSearchPath("/p"), fs::path("/p/bin"));
    EXPECT_EQ(FullPackRuntimeLayout("/a/./x", "/b/y/../z"), FullPackRuntimeLayout("/a/x", "/b/z"));

    fs::path installed = FullPackRuntimeLayout::pythonExecutable(layout.installedRoot());
    fs::path development = FullPackRuntimeLayout::pythonExecutable(layout.bundledDevelopmentRoot());
    // Neither python program exists yet, so no root resolves.
    EXPECT_EQ(layout.resolvedRoot(), std::nullopt);

    writeFile(development, fs::perms(0755));
    // Only the development program exists, and it is executable, so its root is chosen.
    EXPECT_EQ(layout.resolvedRoot(), layout.bundledDevelopmentRoot());

    writeFile(installed, fs::perms(0644));  // present but not executable: does not count
    EXPECT_EQ(layout.resolvedRoot(), layout.bundledDevelopmentRoot());

    fs::permissions(installed, fs::perms(0700));
    // Once both are executable, the installed root takes precedence over the development one.
    EXPECT_EQ(layout.resolvedRoot(), layout.installedRoot());

    // A folder in the place of the program is not an executable file.
    fs::remove(installed);
    fs::create_directory(installed);
    // After this removal, only a folder stands at the installed path, so neither candidate counts.
    fs::remove(development);
    EXPECT_EQ(layout.resolvedRoot(), std::nullopt);
}

TEST(RuntimeLayoutTest, BundleIsFoundFromTheProgramInsideContentsMacOS) {
    TestFolder top;
    fs::path app = top.path() / "Stagora.app";
    fs::create_directories(app / "Contents/MacOS");
    // Only the path's shape matters here: the program file itself was never created, only
    // Contents/MacOS.
    auto withoutResources = ApplicationBundle::containing(app / "Contents/MacOS/StagoraApp");
    ASSERT_TRUE(withoutResources);
    EXPECT_EQ(withoutResources->root(), app);
    EXPECT_EQ(withoutResources->resources(), std::nullopt);
    // resources() is empty when the folder is absent, while resourcesFolder() still gives the
    // conventional location.
    EXPECT_EQ(withoutResources->resourcesFolder(), app / "Contents/Resources");

    fs::create_directories(app / "Contents/Resources");
    // The "./" segment is normalized away before the shape is matched.
    auto withResources = ApplicationBundle::containing(app / "Contents/MacOS/./StagoraApp");
    ASSERT_TRUE(withResources);
    EXPECT_EQ(withResources->resources(), app / "Contents/Resources");

    // A program directly in the bundle folder or in Contents is refused, as is a Contents/MacOS
    // chain with no bundle folder above it.
    for (const fs::path& outside : {top.path() / "StagoraApp", app / "Contents/StagoraApp", fs::path("/MacOS/x"),
                                    fs::path("/Contents/MacOS/x")}) {
        EXPECT_FALSE(ApplicationBundle::containing(outside)) << outside;
    }
    // The test program itself does not run from a bundle.
    EXPECT_FALSE(ApplicationBundle::current());
}

TEST(RuntimeStateTest, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(RuntimeState::running(12), RuntimeState::running(12));
    EXPECT_NE(RuntimeState::running(12), RuntimeState::running(13));
    EXPECT_EQ(RuntimeState::failed("a"), RuntimeState::failed("a"));
    EXPECT_NE(RuntimeState::failed("a"), RuntimeState::failed("b"));
    // Cases without a payload differ by case alone; starting differs from running with pid zero,
    // and an empty failure message differs from stopped.
    EXPECT_NE(RuntimeState::stopped(), RuntimeState::stopping());
    EXPECT_NE(RuntimeState::starting(), RuntimeState::running(0));
    EXPECT_NE(RuntimeState::failed(""), RuntimeState::stopped());
    EXPECT_EQ(RuntimeState::running(12).processID(), 12);
    EXPECT_EQ(RuntimeState::failed("why").message(), "why");
}
