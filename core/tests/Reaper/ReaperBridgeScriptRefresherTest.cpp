/*
 * Tests ReaperBridgeScriptRefresher, which compares the fingerprint line in the header of the
 * installed bridge script with the bundled script's and replaces the installed script only when
 * they differ. Each Fixture lays out a temporary REAPER resource folder and a bundled script whose
 * body runs well past the 16 KiB header. The tests cover fingerprint parsing, refusals that must
 * leave the folders untouched, a whole replacement that keeps the file mode, a FIFO swapped in
 * after the examination, and a replacement the process may not write. Refreshes that could open a
 * FIFO run on another thread, so a block fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "ForkedChild.h"
#include "Reaper/ReaperBridgeScriptRefresher.h"
#include "TestFolder.h"

using namespace stagora;
namespace fs = std::filesystem;

namespace {

// Two different fingerprints of 64 lower-case hex digits each: one for the installed script and
// one for the bundled script.
const std::string oldFingerprint(64, 'a');
const std::string newFingerprint = std::string(60, '0') + "beef";

// A script whose second line holds the fingerprint marker followed by `fingerprint`.
std::string script(const std::string& fingerprint, const std::string& body = "return 1\n") {
    return "-- Stagora bridge\n-- Source SHA-256: " + fingerprint + "\n" + body;
}

struct Fixture {
    TestFolder home;
    fs::path resource = home / "REAPER";
    fs::path folder = resource / "Scripts" / "Stagora";
    fs::path installed = folder / "Stagora.lua";
    fs::path bundled = home / "Installers" / "ReaScripts" / "Stagora.lua";

    // The bundled body of 20,000 characters puts the script's end beyond the 16 KiB header, so a
    // replacement that copied only the header would be caught.
    Fixture() {
        fs::create_directories(bundled.parent_path());
        TestFolder::write(bundled, script(newFingerprint, std::string(20'000, '-') + "\nnew body\n"), 0644);
    }
    void install(const std::string& contents, mode_t mode = 0644) const {
        fs::create_directories(folder);
        TestFolder::write(installed, contents, mode);
    }
    // A default hook does nothing between the examination and the replacement; tests pass one to
    // change the file in that gap.
    ReaperBridgeRefreshOutcome refresh(ReaperBridgeScriptRefresher::AfterExamination hook = {}) const {
        return ReaperBridgeScriptRefresher(bundled, installed, std::move(hook)).refreshIfStale();
    }
    // The refresh on another thread, or nothing when it has not ended within 10 s. A refresh
    // stuck opening a FIFO is then freed by opening the FIFOs' other ends, so that the test
    // fails instead of hanging.
    std::optional<ReaperBridgeRefreshOutcome> refreshWithoutBlocking(ReaperBridgeScriptRefresher::AfterExamination hook = {}) const {
        // The hook is copied into the thread. `this` stays valid because the future is always
        // waited on before this method returns.
        auto future = std::async(std::launch::async, [this, hook] { return refresh(hook); });
        if (future.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return future.get();
        for (const auto& path : {installed, bundled}) {
            // Opening a FIFO read-write without blocking supplies the other end that a refresh
            // stuck in open() waits for; the descriptor is closed at once.
            int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        // Waits for the freed refresh, so the thread never outlives the fixture.
        future.wait();
        return std::nullopt;
    }
};

}  // namespace

// A fingerprint is the 64 lower-case hex digits after the exact marker, wherever the marker sits
// and whatever non-hex character follows.
TEST(ReaperBridgeScriptRefresherTest, FindsOnlyAnExactLowerCaseFingerprintInTheBuffer) {
    const std::string marker = "-- Source SHA-256: ";
    const std::string valid(64, 'c');
    struct Case {
        const char* description;
        std::string buffer;
        std::optional<std::string> fingerprint;
    };
    // A marker followed by anything other than a lower-case hex digit is skipped, and the search
    // goes on to the next marker. A run of lower-case hex digits of the wrong length, such as 63
    // or 65, yields no fingerprint, even when a valid line follows.
    const Case cases[] = {
        {"a fingerprint line", "--\n" + marker + valid + "\r\n", valid},
        {"the marker mid-line, digits ending the buffer", "x" + marker + valid, valid},
        {"64 digits followed by another letter", marker + valid + "g", valid},
        {"no marker", "-- Source SHA-512: " + valid, std::nullopt},
        {"marker without its space", "-- Source SHA-256:" + valid, std::nullopt},
        {"marker ending the buffer", marker, std::nullopt},
        {"an upper-case digit, then a valid line", marker + "A" + valid + "\n" + marker + newFingerprint, newFingerprint},
        {"no digit, then a valid line", marker + "\n" + marker + valid, valid},
        {"63 digits, then a valid line", marker + std::string(63, 'd') + " \n" + marker + valid, std::nullopt},
        {"65 digits", marker + std::string(65, 'd'), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReaperBridgeScriptRefresher::fingerprint(c.buffer), c.fingerprint) << c.description;
    }
}

// Every case must leave the installed script, any link target, the names under the resource folder
// and the Stagora folder as they were, with no `.refresh` file. Only the outcome differs from case
// to case.
TEST(ReaperBridgeScriptRefresherTest, LeavesEverythingAloneUnlessAFingerprintedScriptIsOutdated) {
    struct Case {
        const char* description;
        std::function<void(Fixture&)> arrange;
        ReaperBridgeRefreshOutcome outcome;
    };
    // Links are refused rather than followed, even when they lead to a valid script. The search
    // reads only the first 16,384 characters: after 16,379 dashes and a newline, the 18-character
    // first line of the script pushes its marker to character 16,398. The last case shows that
    // only fingerprints are compared, never bodies.
    const Case cases[] = {
        {"no Scripts/Stagora folder", [](Fixture& f) { fs::create_directories(f.resource); }, ReaperBridgeRefreshOutcome::notInstalled()},
        {"an empty Stagora folder", [](Fixture& f) { fs::create_directories(f.folder); }, ReaperBridgeRefreshOutcome::notInstalled()},
        {"\"Stagora\" is a file",
         [](Fixture& f) {
             fs::create_directories(f.folder.parent_path());
             TestFolder::write(f.folder, "not a folder");
         },
         ReaperBridgeRefreshOutcome::failed("installed_bridge_unsafe_path")},
        {"the resource folder reached through a link",
         [](Fixture& f) {
             fs::create_directories(f.home / "elsewhere" / "Scripts" / "Stagora");
             TestFolder::write(f.home / "elsewhere" / "Scripts" / "Stagora" / "Stagora.lua", script(oldFingerprint));
             fs::create_directory_symlink(f.home / "elsewhere", f.resource);
         },
         ReaperBridgeRefreshOutcome::failed("installed_bridge_unsafe_path")},
        {"a link to a valid script",
         [](Fixture& f) {
             f.install(script(oldFingerprint));
             fs::rename(f.installed, f.folder / "real.lua");
             fs::create_symlink(f.folder / "real.lua", f.installed);
         },
         ReaperBridgeRefreshOutcome::failed("installed_bridge_symlink")},
        {"a folder in place of the script",
         [](Fixture& f) { fs::create_directories(f.installed); },
         ReaperBridgeRefreshOutcome::failed("installed_bridge_not_a_file")},
        {"a FIFO in place of the script",
         [](Fixture& f) {
             fs::create_directories(f.folder);
             ASSERT_EQ(::mkfifo(f.installed.c_str(), 0644), 0);
         },
         ReaperBridgeRefreshOutcome::failed("installed_bridge_not_a_file")},
        {"no fingerprint line", [](Fixture& f) { f.install("-- hand-edited\nreturn 1\n"); },
         ReaperBridgeRefreshOutcome::failed("installed_bridge_without_fingerprint")},
        {"the fingerprint after 16 KiB", [](Fixture& f) { f.install(std::string(16'384 - 5, '-') + "\n" + script(oldFingerprint)); },
         ReaperBridgeRefreshOutcome::failed("installed_bridge_without_fingerprint")},
        {"an empty script", [](Fixture& f) { f.install(""); },
         ReaperBridgeRefreshOutcome::failed("installed_bridge_without_fingerprint")},
        {"no bundled script",
         [](Fixture& f) {
             f.install(script(oldFingerprint));
             fs::remove(f.bundled);
         },
         ReaperBridgeRefreshOutcome::failed("bundled_bridge_unreadable")},
        {"a FIFO as the bundled script",
         [](Fixture& f) {
             f.install(script(oldFingerprint));
             fs::remove(f.bundled);
             ASSERT_EQ(::mkfifo(f.bundled.c_str(), 0644), 0);
         },
         ReaperBridgeRefreshOutcome::failed("bundled_bridge_unreadable")},
        {"a bundled script whose fingerprint lies past 16 KiB",
         [](Fixture& f) {
             f.install(script(oldFingerprint));
             TestFolder::write(f.bundled, std::string(16'384, '-') + script(newFingerprint), 0644);
         },
         ReaperBridgeRefreshOutcome::failed("bundled_bridge_without_fingerprint")},
        {"equal fingerprints over different bodies", [](Fixture& f) { f.install(script(newFingerprint, "an older body\n")); },
         ReaperBridgeRefreshOutcome::current()},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.arrange(f);
        std::optional<std::string> before;
        // The old contents are recorded only for a regular file at the path itself, judged without
        // following links, so no FIFO is opened here.
        if (fs::is_regular_file(fs::symlink_status(f.installed))) before = TestFolder::read(f.installed);
        auto treeBefore = fs::exists(f.resource) ? TestFolder::names(f.resource) : std::vector<std::string>{};

        // Runs on another thread, since the FIFO cases would block a refresh that opened them for
        // reading.
        EXPECT_EQ(f.refreshWithoutBlocking(), c.outcome) << c.description;

        if (before) {
            EXPECT_EQ(TestFolder::read(f.installed), *before) << c.description;
        }
        if (fs::is_symlink(f.installed)) {
            EXPECT_EQ(fs::read_symlink(f.installed), f.folder / "real.lua") << c.description;
        }
        EXPECT_EQ(fs::exists(f.resource) ? TestFolder::names(f.resource) : std::vector<std::string>{}, treeBefore)
            << c.description << ": something was created";
        if (fs::is_directory(f.folder) && !fs::is_symlink(f.folder)) {
            for (const auto& name : TestFolder::names(f.folder)) EXPECT_EQ(name.find(".refresh"), std::string::npos) << c.description;
        }
    }
}

// For each mode, the outdated script is replaced by the whole bundled script and keeps its
// permission bits. The crash leftover stays untouched beside it.
TEST(ReaperBridgeScriptRefresherTest, ReplacesAnOutdatedScriptWholeKeepingItsPermissions) {
    for (mode_t mode : {mode_t(0644), mode_t(0600), mode_t(0755)}) {
        Fixture f;
        f.install(script(oldFingerprint, "the old body\n"), mode);
        // A temporary file left by a crash is neither reused nor removed.
        const fs::path stale = f.folder / ".Stagora.lua.00000000-0000-4000-8000-000000000000.refresh";
        TestFolder::write(stale, "half-written", 0600);

        EXPECT_EQ(f.refresh(), ReaperBridgeRefreshOutcome::replaced(oldFingerprint, newFingerprint));
        EXPECT_EQ(TestFolder::read(f.installed), TestFolder::read(f.bundled)) << "the whole script, beyond 16 KiB";
        EXPECT_EQ(TestFolder::mode(f.installed), mode);
        // Only the leftover and the script remain, so no temporary file from this refresh is left
        // behind.
        EXPECT_EQ(TestFolder::names(f.folder), (std::vector<std::string>{stale.filename().string(), "Stagora.lua"}));
        EXPECT_EQ(TestFolder::read(stale), "half-written");

        // The refreshed script is current from then on.
        EXPECT_EQ(f.refresh(), ReaperBridgeRefreshOutcome::current());
    }
}

// The hook swaps the examined script for a FIFO before the copy. The refresh must report
// installed_bridge_unreadable rather than wait in open() for a writer, and it must leave no
// temporary file.
TEST(ReaperBridgeScriptRefresherTest, AFIFOSwappedInAfterTheExaminationIsRefusedWithoutWaiting) {
    Fixture f;
    f.install(script(oldFingerprint));
    auto swap = [&f] {
        fs::remove(f.installed);
        ::mkfifo(f.installed.c_str(), 0644);
    };
    EXPECT_EQ(f.refreshWithoutBlocking(swap), ReaperBridgeRefreshOutcome::failed("installed_bridge_unreadable"));
    // readHeader also returns nothing for the FIFO, called here on the test thread.
    EXPECT_FALSE(ReaperBridgeScriptRefresher::readHeader(f.installed));
    EXPECT_EQ(TestFolder::names(f.folder), std::vector<std::string>{"Stagora.lua"});
}

// Run as another user, the refresh can read both scripts, but the folders' 0755 mode keeps it from
// creating its temporary file. It must fail with bridge_replace_failed and leave the old script
// and no leftovers.
TEST(ReaperBridgeScriptRefresherTest, AReplacementThatCannotBeWrittenLeavesTheScriptAsItWas) {
    if (!canChangeOwners()) GTEST_SKIP() << "needs root to act as another user";
    Fixture f;
    f.install(script(oldFingerprint, "the old body\n"), 0644);
    // Another user may read both scripts but not create the temporary file in root's folder.
    fs::permissions(f.home.path(), fs::perms(0755));
    // Makes each folder from the Stagora folder up to the home folder readable and traversable by
    // others, but not writable by them.
    for (auto folder = f.folder; folder != f.home.path(); folder = folder.parent_path()) fs::permissions(folder, fs::perms(0755));
    fs::permissions(f.bundled.parent_path(), fs::perms(0755));
    fs::permissions(f.bundled.parent_path().parent_path(), fs::perms(0755));
    // The body reports 0 only for the expected failure, so any other outcome fails the check
    // below.
    const int failedAsExpected = runAsOtherUser([&f] {
        return f.refresh() == ReaperBridgeRefreshOutcome::failed("bridge_replace_failed") ? 0 : 1;
    });
    EXPECT_EQ(failedAsExpected, 0);
    EXPECT_EQ(TestFolder::read(f.installed), script(oldFingerprint, "the old body\n"));
    EXPECT_EQ(TestFolder::names(f.folder), std::vector<std::string>{"Stagora.lua"});
}

// readHeader returns only the first 16,384 bytes of a 20,000-byte file, and nothing for a folder
// or a missing file.
TEST(ReaperBridgeScriptRefresherTest, ReadsAtMostTheHeaderOfARegularFile) {
    Fixture f;
    f.install(std::string(20'000, 'x'));
    auto header = ReaperBridgeScriptRefresher::readHeader(f.installed);
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, std::string(16'384, 'x'));
    EXPECT_FALSE(ReaperBridgeScriptRefresher::readHeader(f.folder)) << "a folder";
    EXPECT_FALSE(ReaperBridgeScriptRefresher::readHeader(f.folder / "missing.lua"));
}
