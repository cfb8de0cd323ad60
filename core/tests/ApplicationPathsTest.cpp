/*
 * Tests ApplicationPaths: how live() builds its four base folders from an environment lookup, how
 * every other location derives from those four, which folders prepare() creates and with what
 * modes, where prepare() stops on failure, and which entries removeObsoleteBackups deletes. The
 * helpers build the environment from a map, so no test reads the real process environment.
 * pathsUnder sets only HOME, so every location lands inside a fresh TestFolder. Each test, and
 * each loop case, makes its own TestFolder, so one case's files never reach the next.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include "Models/ApplicationPaths.h"
#include "TestFolder.h"

using namespace stagora;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Writes one byte, so the entry is a non-empty regular file. It serves both as a backup entry to
// prune and as a blocker that stops a folder being created.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// lstat reports a link itself rather than its target. Masking with 07777 keeps the permission,
// setuid, setgid and sticky bits, so a plain private folder compares equal to 0700u.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A set, so comparisons ignore the order the directory lists its entries in.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// The entries of a folder in the order the directory lists them.
std::vector<std::string> listingOrder(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

// The map is captured by value, so the lookup stays valid after the caller's map is gone. A name
// missing from the map yields nullopt, the same as an unset variable.
ApplicationPaths::EnvironmentLookup environment(std::map<std::string, std::string> values) {
    return [values](const char* name) -> std::optional<std::string> {
        if (auto it = values.find(name); it != values.end()) return it->second;
        return std::nullopt;
    };
}

// With only HOME set, every location falls back under home, for example home/.local/share/Stagora
// for applicationSupport.
ApplicationPaths pathsUnder(const fs::path& home) {
    return ApplicationPaths::live(environment({{"HOME", home.string()}}));
}

}  // namespace

// The four constructor arguments are applicationSupport, caches, reaperResource and
// userAudioPlugIns, in that order, as the loop's comparisons show. The last case shows "." and
// ".." segments and trailing slashes being collapsed: "/home/ana/./x/../" becomes "/home/ana" and
// "/etc/../cfg/" becomes "/cfg/REAPER".
TEST(ApplicationPathsTest, LiveTakesXdgFoldersAndFallsBackUnderHome) {
    struct Case {
        std::map<std::string, std::string> environment;
        ApplicationPaths expected;
    };
    const Case cases[] = {
        {{{"HOME", "/home/ana"}},
         {"/home/ana/.local/share/Stagora", "/home/ana/.cache/Stagora", "/home/ana/.config/REAPER", "/home/ana"}},
        {{{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}, {"XDG_CONFIG_HOME", "/cfg"}},
         {"/d/Stagora", "/c/Stagora", "/cfg/REAPER", "/home/ana"}},
        // Relative and empty XDG values are ignored, as the base-directory rules require.
        {{{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "relative"}, {"XDG_CACHE_HOME", ""}},
         {"/home/ana/.local/share/Stagora", "/home/ana/.cache/Stagora", "/home/ana/.config/REAPER", "/home/ana"}},
        {{{"HOME", "/home/ana/./x/../"}, {"XDG_CONFIG_HOME", "/etc/../cfg/"}},
         {"/home/ana/.local/share/Stagora", "/home/ana/.cache/Stagora", "/cfg/REAPER", "/home/ana"}},
    };
    for (const auto& c : cases) {
        ApplicationPaths paths = ApplicationPaths::live(environment(c.environment));
        // Each accessor is compared on its own, so a failure names the field that differs.
        EXPECT_EQ(paths.applicationSupport(), c.expected.applicationSupport());
        EXPECT_EQ(paths.caches(), c.expected.caches());
        EXPECT_EQ(paths.reaperResource(), c.expected.reaperResource());
        EXPECT_EQ(paths.userAudioPlugIns(), c.expected.userAudioPlugIns());
    }
    // Without HOME the account's home folder is used, never an empty path.
    ApplicationPaths withoutHome = ApplicationPaths::live(environment({}));
    // Only absoluteness is checked, because the account's home folder differs from machine to
    // machine.
    EXPECT_TRUE(withoutHome.applicationSupport().is_absolute());
}

TEST(ApplicationPathsTest, DerivedLocationsAndStandardisedEquality) {
    // The arguments are not standardised, yet they equal the standardised ones, so equality
    // compares the cleaned forms: "/cache/x/../Stagora" matches "/cache/Stagora". The inequality
    // that follows shows reaperResource also takes part in equality.
    ApplicationPaths paths("/data/./Stagora/", "/cache/x/../Stagora", "/cfg/REAPER", "/home/ana/");
    EXPECT_EQ(paths, ApplicationPaths("/data/Stagora", "/cache/Stagora", "/cfg/REAPER", "/home/ana"));
    EXPECT_NE(paths, ApplicationPaths("/data/Stagora", "/cache/Stagora", "/cfg/REAPER2", "/home/ana"));

    // Each location hangs off one base. Logs through Components sit under applicationSupport,
    // Runtime sits under caches, and the scripts folder sits inside reaperResource. "Stagora
    // Bridge" is a sibling of REAPER, and .vst3 lives in userAudioPlugIns.
    const std::pair<fs::path, const char*> derived[] = {
        {paths.logs(), "/data/Stagora/Logs"},
        {paths.backups(), "/data/Stagora/Backups"},
        {paths.downloads(), "/data/Stagora/Downloads"},
        {paths.credentials(), "/data/Stagora/Credentials"},
        {paths.updates(), "/data/Stagora/Updates"},
        {paths.components(), "/data/Stagora/Components"},
        {paths.currentFullPack(), "/data/Stagora/Components/Full/current"},
        {paths.runtimeIPC(), "/cache/Stagora/Runtime"},
        {paths.bridgeIntegrationRoot(), "/cfg/Stagora Bridge"},
        {paths.reaperRuntimeHeartbeat(), "/cfg/Stagora Bridge/reaper-runtime-listener.heartbeat"},
        {paths.stagoraScripts(), "/cfg/REAPER/Scripts/Stagora"},
        {paths.vst3(), "/home/ana/.vst3"},
    };
    for (const auto& [actual, expected] : derived) EXPECT_EQ(actual, fs::path(expected));
}

TEST(ApplicationPathsTest, PrepareCreatesTheSevenPrivateFoldersOnly) {
    TestFolder home;
    ApplicationPaths paths = pathsUnder(home.path());
    // Under umask 022 a plain mkdir would leave group and other read bits set, so expecting 0700
    // shows prepare sets modes itself. The old umask is restored so later tests are unaffected.
    mode_t previous = ::umask(022);  // the modes must not depend on the caller's umask
    paths.prepare();
    ::umask(previous);

    // The seven folders prepare must create, each private.
    for (const fs::path& folder : {paths.applicationSupport(), paths.caches(), paths.logs(), paths.backups(),
                                   paths.downloads(), paths.components(), paths.runtimeIPC()}) {
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
    }
    // Missing parents are created private too.
    EXPECT_EQ(modeOf(home.path() / ".local"), 0700u);
    // prepare creates nothing beyond its seven folders. Credentials, updates, the bridge folder,
    // REAPER's resource folder and .vst3 stay absent.
    for (const fs::path& absent : {paths.credentials(), paths.updates(), paths.bridgeIntegrationRoot(),
                                   paths.reaperResource(), paths.vst3()}) {
        EXPECT_FALSE(fs::exists(absent)) << absent;
    }
    EXPECT_EQ(paths.bridgeIntegrationRoot().parent_path(), paths.reaperResource().parent_path());

    // A tree that exists already is no error, and an existing folder keeps its mode.
    fs::permissions(paths.logs(), fs::perms(0750));
    EXPECT_NO_THROW(paths.prepare());
    EXPECT_EQ(modeOf(paths.logs()), 0750u);
}

// A regular file is put where one folder should go. The created and notCreated lists then pin down
// prepare's order: applicationSupport comes before caches; caches and logs come before backups;
// downloads, components and runtimeIPC come after backups; and components comes before runtimeIPC.
TEST(ApplicationPathsTest, PrepareStopsAtTheFirstFolderItCannotCreate) {
    struct Case {
        const char* name;
        // Captureless lambdas convert to these function pointers. Each location is computed from
        // the paths built inside the loop for that case's own home.
        fs::path (*blocked)(const ApplicationPaths&);  // a regular file is put here
        std::vector<fs::path (*)(const ApplicationPaths&)> created;
        std::vector<fs::path (*)(const ApplicationPaths&)> notCreated;
    };
    const Case cases[] = {
        {"data folder",
         [](const ApplicationPaths& p) { return p.applicationSupport(); },
         {},
         {[](const ApplicationPaths& p) { return p.caches(); }}},
        {"backups",
         [](const ApplicationPaths& p) { return p.backups(); },
         {[](const ApplicationPaths& p) { return p.caches(); }, [](const ApplicationPaths& p) { return p.logs(); }},
         {[](const ApplicationPaths& p) { return p.downloads(); },
          [](const ApplicationPaths& p) { return p.components(); },
          [](const ApplicationPaths& p) { return p.runtimeIPC(); }}},
        {"sockets folder",
         [](const ApplicationPaths& p) { return p.runtimeIPC(); },
         {[](const ApplicationPaths& p) { return p.components(); }},
         {}},
    };
    for (const auto& c : cases) {
        TestFolder home;
        ApplicationPaths paths = pathsUnder(home.path());
        fs::path blocked = c.blocked(paths);
        // The parent is created first, so touch puts the blocker at exactly the folder's path.
        fs::create_directories(blocked.parent_path());
        touch(blocked);
        try {
            paths.prepare();
            // Reached only when no exception was thrown. ADD_FAILURE records the failure without
            // leaving the loop, so the later cases still run.
            ADD_FAILURE() << c.name << ": prepare succeeded";
        } catch (const fs::filesystem_error& error) {
            // The error must name the blocked path itself, with ENOTDIR as its code.
            EXPECT_EQ(error.path1(), blocked) << c.name;
            EXPECT_EQ(error.code(), std::errc::not_a_directory) << c.name;
        }
        // prepare must neither remove nor replace the blocking file.
        EXPECT_TRUE(fs::is_regular_file(blocked)) << c.name;
        for (auto folder : c.created) EXPECT_TRUE(fs::is_directory(folder(paths))) << c.name << " " << folder(paths);
        for (auto folder : c.notCreated) EXPECT_FALSE(fs::exists(folder(paths))) << c.name << " " << folder(paths);
    }
}

// Judging by the cases, "REAPER-" entries keep only the newest, every "Components-" entry is
// removed, and any other name survives. The prefixes are matched with case and dash, so
// "Components" and "reaper-old" survive. Dates come from the callback, which here knows only the
// case's REAPER names.
TEST(ApplicationPathsTest, PruningKeepsTheNewestReaperBackupAndEverythingElse) {
    using namespace std::chrono;
    const Clock::time_point t0 = Clock::time_point(seconds(1'700'000'000));
    struct Case {
        const char* name;
        // nullopt stands for a date that could not be read. In the "unreadable" case, a backup a
        // year older than t0 still beats one with no date.
        std::map<std::string, std::optional<Clock::time_point>> reaper;  // name -> date (nothing: unreadable)
        std::vector<std::string> others;
        std::set<std::string> survivors;
    };
    // The second case needs millisecond precision: +2ms beats +1ms, so REAPER-A survives.
    const Case cases[] = {
        {"newest reaper backup and foreign files survive",
         {{"REAPER-A", t0}, {"REAPER-B", t0 + seconds(5)}},
         {"Components-C", "notes.txt"},
         {"REAPER-B", "notes.txt"}},
        {"sub-second differences count",
         {{"REAPER-A", t0 + milliseconds(2)}, {"REAPER-B", t0 + milliseconds(1)}},
         {},
         {"REAPER-A"}},
        {"only component backups",
         {},
         {"Components-1", "Components-2"},
         {}},
        {"unreadable date is the oldest",
         {{"REAPER-A", std::nullopt}, {"REAPER-B", t0 - hours(24 * 365)}},
         {},
         {"REAPER-B"}},
        {"prefixes are case-sensitive",
         {{"REAPER-A", t0}},
         {"reaper-old", "components-old", "Components"},
         {"REAPER-A", "reaper-old", "components-old", "Components"}},
    };
    for (const auto& c : cases) {
        TestFolder home;
        ApplicationPaths paths = pathsUnder(home.path());
        fs::create_directories(paths.backups());
        // REAPER backups are folders, and the other entries are regular files.
        for (const auto& [name, date] : c.reaper) fs::create_directory(paths.backups() / name);
        for (const auto& name : c.others) touch(paths.backups() / name);
        paths.removeObsoleteBackups([&](const fs::path& path) -> ApplicationPaths::CreationDate {
            auto it = c.reaper.find(path.filename().string());
            if (it == c.reaper.end()) throw std::runtime_error("date asked for a non-REAPER entry");
            return it->second;
        });
        EXPECT_EQ(namesIn(paths.backups()), c.survivors) << c.name;
    }
}

// With four equal dates, or four unreadable ones, the survivor is whichever entry the directory
// lists first. The order is therefore read beforehand instead of being assumed alphabetical. Each
// backup holds an inner folder, so its removal must be recursive.
TEST(ApplicationPathsTest, PruningKeepsTheFirstListedOfEqualOrUnreadableDates) {
    const Clock::time_point same = Clock::time_point(std::chrono::seconds(1'600'000'000));
    for (bool readable : {true, false}) {
        TestFolder home;
        ApplicationPaths paths = pathsUnder(home.path());
        for (const char* name : {"REAPER-1", "REAPER-2", "REAPER-3", "REAPER-4"}) {
            fs::create_directories(paths.backups() / name / "inner");
        }
        auto order = listingOrder(paths.backups());
        paths.removeObsoleteBackups([&](const fs::path&) -> ApplicationPaths::CreationDate {
            if (readable) return same;
            // A throwing callback is treated as an unreadable date, not an error that stops
            // pruning, since one survivor is still expected.
            throw std::runtime_error("unreadable");
        });
        EXPECT_EQ(namesIn(paths.backups()), std::set<std::string>{order.front()}) << "readable " << readable;
    }
}

TEST(ApplicationPathsTest, PruningOnTheRealFileSystem) {
    TestFolder home;
    ApplicationPaths paths = pathsUnder(home.path());
    // A missing backups folder is no error.
    EXPECT_NO_THROW(paths.removeObsoleteBackups());

    fs::create_directories(paths.backups());
    fs::create_directories(paths.backups() / "REAPER-old" / "REAPER.ini.d");
    touch(paths.backups() / "REAPER-old" / "REAPER.ini");
    // Old by modification time too, so the newest is the same whichever date the file
    // system offers.
    struct timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (paths.backups() / "REAPER-old").c_str(), past, 0), 0);
    ::usleep(20'000);
    fs::create_directories(paths.backups() / "REAPER-new");
    touch(paths.backups() / "Components-file");
    fs::create_directories(paths.backups() / "Components-dir" / "deep");
    // A link to "/" must be removed as a link. Following it would delete real system files, which
    // the /etc check below guards against.
    fs::create_symlink("/", paths.backups() / "Components-link");
    touch(paths.backups() / "keep.txt");

    paths.removeObsoleteBackups();
    // Components entries go whatever their kind (file, nested folder or link), and REAPER-old goes
    // as the older backup.
    EXPECT_EQ(namesIn(paths.backups()), (std::set<std::string>{"REAPER-new", "keep.txt"}));
    EXPECT_TRUE(fs::exists("/etc")) << "a link is removed, never followed";
}

// Birth time is used when STATX_BTIME is in the mask, otherwise modification time when STATX_MTIME
// is, otherwise nothing. The at lambda builds the expected value as seconds plus nanoseconds cast
// to the clock's tick, for example at(100, 5).
TEST(ApplicationPathsTest, CreationDateFallsBackToModificationTime) {
    struct ::statx status {};
    status.stx_btime = {100, 5, 0};
    status.stx_mtime = {200, 7, 0};
    using namespace std::chrono;
    auto at = [](std::int64_t s, std::int64_t ns) {
        return Clock::time_point(duration_cast<Clock::duration>(seconds(s) + nanoseconds(ns)));
    };

    status.stx_mask = STATX_BTIME | STATX_MTIME;
    EXPECT_EQ(ApplicationPaths::creationDate(status), at(100, 5));
    status.stx_mask = STATX_MTIME;  // a file system without birth times
    EXPECT_EQ(ApplicationPaths::creationDate(status), at(200, 7));
    status.stx_mask = 0;
    // The mask decides, not the fields: both times are still filled in, yet the result is nullopt.
    EXPECT_EQ(ApplicationPaths::creationDate(status), std::nullopt);

    TestFolder folder;
    // The path overload gives nullopt for a missing path instead of throwing.
    EXPECT_EQ(ApplicationPaths::creationDate(folder.path() / "missing"), std::nullopt);
    EXPECT_TRUE(ApplicationPaths::creationDate(folder.path()).has_value());
}

// Runs as root. The forked child drops to uid and gid nobody, so deleting the root-owned file
// "held" fails while every entry owned by nobody can be removed.
TEST(ApplicationPathsTest, AFailedRemovalDoesNotStopTheOthers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t nobody = 65534;
    TestFolder home;
    // Home and each folder down to applicationSupport are opened to 0755, so the unprivileged
    // child can reach the backups folder.
    fs::permissions(home.path(), fs::perms(0755));
    ApplicationPaths paths = pathsUnder(home.path());
    fs::create_directories(paths.backups());
    fs::permissions(paths.applicationSupport(), fs::perms(0755));
    fs::permissions(paths.applicationSupport().parent_path(), fs::perms(0755));
    fs::permissions(paths.applicationSupport().parent_path().parent_path(), fs::perms(0755));
    // A backup holding a file the pruning user may not delete: its removal fails.
    fs::create_directories(paths.backups() / "Components-locked");
    touch(paths.backups() / "Components-locked" / "held");
    // These four, and the backups folder below, go to nobody. Components-locked and its file stay
    // owned by root.
    for (const char* name : {"Components-a", "Components-z", "REAPER-old", "REAPER-new"}) {
        fs::create_directory(paths.backups() / name);
        ASSERT_EQ(::chown((paths.backups() / name).c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(::chown(paths.backups().c_str(), nobody, nobody), 0);

    // Forking keeps the uid change out of the test process, which stays root to inspect the
    // result. setgid must come before setuid, because gid can no longer be changed once uid is
    // dropped. Exiting with 2 makes the status check fail.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
        paths.removeObsoleteBackups([](const fs::path& path) -> ApplicationPaths::CreationDate {
            // REAPER-new gets 2 seconds and every other entry 1, so REAPER-new is the newest.
            return Clock::time_point(std::chrono::seconds(path.filename() == "REAPER-new" ? 2 : 1));
        });
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Components-a, Components-z and REAPER-old are gone even though Components-locked could not
    // be removed.
    EXPECT_EQ(namesIn(paths.backups()), (std::set<std::string>{"Components-locked", "REAPER-new"}));
}
