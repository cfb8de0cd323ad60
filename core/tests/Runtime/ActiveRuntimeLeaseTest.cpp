/*
 * Exercises the runtime lease. ActiveRuntimeLeasePayload encodes and strictly decodes one JSON
 * document, and ActiveRuntimeLeaseStore::isValid checks its rules against a given time. The store
 * keeps the document as active-runtime.json in a private folder, and claim, renew, release and
 * readValidated all work on that folder. A claim takes a separate claim lock file, may remove a
 * stale one, and asks a ProcessValidator whether an unexpired lease's owner still runs. Tests
 * inject the validator and, where lock ages matter, the clock, while the integration tests use
 * real child processes for liveness and for concurrent claims.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ForkedChild.h"
#include "Models/ActiveRuntimeLeasePayload.h"
#include "Platform/ProcessTable.h"
#include "ProcessTestSupport.h"
#include "Runtime/ActiveRuntimeLeaseStore.h"
#include "Runtime/RuntimeSupervisorError.h"
#include "SpawnedProcess.h"
#include "Support/ISO8601.h"
#include "Support/SecureRandom.h"
#include "TestFolder.h"

using namespace stagora;
using stagora::testing::eventually;
namespace fs = std::filesystem;
using namespace std::chrono;
using Case = RuntimeSupervisorError::Case;

namespace {

using TimePoint = ActiveRuntimeLeaseStore::TimePoint;

// Dereferences the parse result, so every literal passed here must be well formed.
TimePoint instant(const char* text) { return TimePoint(*ISO8601::parseWithMilliseconds(text)); }
std::string stamp(TimePoint t) { return ISO8601::formatWithMilliseconds(t); }

// A valid lease issued at `issued`, expiring 6 s later.
ActiveRuntimeLeasePayload lease(TimePoint issued, std::string token = SecureRandom::token(), std::int32_t pid = 4242) {
    // Every field meets the rules isValid checks: kind public with contour packaged, the process
    // started 30 s before issue, and expiry 6 s after issue, the longest span allowed. Without an
    // explicit token each call gets a fresh one, so two such leases differ.
    ActiveRuntimeLeasePayload p;
    p.version = 3;
    p.runtimeSessionId = *UUID::parse("0F1E2D3C-4B5A-4978-8877-665544332211");
    p.generation = 1;
    p.runtimeKind = "public";
    p.runtimeContour = "packaged";
    p.pid = pid;
    p.processStartedAt = stamp(issued - seconds(30));
    p.issuedAt = stamp(issued);
    p.expiresAt = stamp(issued + seconds(6));
    // In order: web, api, secureApi, lyricsWorker and cue, as the encoding below shows; the two
    // empty ones are written as null.
    p.ports = {5173, 5174, std::nullopt, 8765, std::nullopt};
    p.bridgeProtocolVersion = 3;
    p.runtimeBuildHash = std::string(64, 'a');
    p.bridgeBuildHash = std::string(64, 'b');
    p.leaseToken = std::move(token);
    return p;
}

// Returns the kind of RuntimeSupervisorError the operation throws, or std::nullopt when it returns
// normally; any other exception passes on to the test.
std::optional<Case> failureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const RuntimeSupervisorError& e) {
        return e.kind();
    }
    return std::nullopt;
}

// A store whose liveness test answers as told and counts its calls.
struct Liveness {
    bool alive = true;
    // Shared so that copies of the validator held inside a store still count into this object.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    ActiveRuntimeLeaseStore::ProcessValidator validator() const {
        // alive is copied when validator() is called, so it must be set before the store is built,
        // while the counter is shared.
        return [alive = alive, calls = calls](const ActiveRuntimeLeasePayload&) {
            ++*calls;
            return alive;
        };
    }
};

// Plants a claim lock file with the given content, readable only by its owner by default.
void writeLock(const fs::path& root, const std::string& content, mode_t mode = 0600) {
    TestFolder::write(root / ActiveRuntimeLeaseStore::claimLockFilename, content, mode);
}

// Keys in sorted order with version 1 and a trailing newline, the form the recovery cases treat as
// a well-formed lock.
std::string lockContent(pid_t pid, TimePoint issued) {
    return "{\"issuedAt\":\"" + stamp(issued) + "\",\"pid\":" + std::to_string(pid) + ",\"version\":1}\n";
}

}  // namespace

TEST(ActiveRuntimeLeasePayloadTest, WritesEveryMemberWithAbsentPortsAsNull) {
    const auto p = lease(instant("2025-03-01T18:04:05.000Z"), std::string(43, 'T'));
    // Members come in a fixed order, with the session id in lower case and absent ports as
    // explicit nulls; decoding the output gives back an equal payload.
    EXPECT_EQ(p.encoded(),
              "{\"version\":3,\"runtimeSessionId\":\"0f1e2d3c-4b5a-4978-8877-665544332211\",\"generation\":1,"
              "\"runtimeKind\":\"public\",\"runtimeContour\":\"packaged\",\"pid\":4242,"
              "\"processStartedAt\":\"2025-03-01T18:03:35.000Z\",\"issuedAt\":\"2025-03-01T18:04:05.000Z\","
              "\"expiresAt\":\"2025-03-01T18:04:11.000Z\",\"ports\":{\"web\":5173,\"api\":5174,\"secureApi\":null,"
              "\"lyricsWorker\":8765,\"cue\":null},\"bridgeProtocolVersion\":3,\"runtimeBuildHash\":\"" +
                  std::string(64, 'a') + "\",\"bridgeBuildHash\":\"" + std::string(64, 'b') + "\",\"leaseToken\":\"" +
                  std::string(43, 'T') + "\"}");
    EXPECT_EQ(ActiveRuntimeLeasePayload::decode(p.encoded()), p);
}

TEST(ActiveRuntimeLeasePayloadTest, DocumentsThatBreakAnyRuleAreNoLease) {
    const TimePoint now = instant("2025-03-01T18:04:05.000Z");
    const nlohmann::json base = nlohmann::json::parse(lease(now).encoded());
    using Edit = std::function<void(nlohmann::json&)>;
    auto set = [](const char* key, nlohmann::json value) -> Edit {
        return [key, value](nlohmann::json& d) { d[key] = value; };
    };
    auto setPort = [](const char* key, nlohmann::json value) -> Edit {
        return [key, value](nlohmann::json& d) { d["ports"][key] = value; };
    };
    // Each edit breaks one rule on a valid document. The rules: exactly the expected members;
    // integer version 3 and bridge protocol 3; generation above 0; a 32-bit pid above 1; public
    // paired with packaged and development with development; a hyphenated UUID; 64-character
    // lower-case hashes; a 43-character token without plus, slash or equals; expiry after issue
    // and at most 6 s later; issue at most 5 s ahead of now; start no later than issue; Z times
    // with exactly three fraction digits on a real day; web and api present; ports from 1 to
    // 65535.
    const std::pair<const char*, Edit> invalid[] = {
        {"extra member", set("extra", 1)},
        {"missing member", [](auto& d) { d.erase("leaseToken"); }},
        {"extra port", setPort("other", 1)},
        {"missing null port", [](auto& d) { d["ports"].erase("cue"); }},
        {"version 2", set("version", 2)},
        {"version as text", set("version", "3")},
        {"version as fraction", set("version", 3.0)},
        {"generation 0", set("generation", 0)},
        {"pid 1", set("pid", 1)},
        {"pid beyond 32 bits", set("pid", 4294967296LL)},
        {"pid as boolean", set("pid", true)},
        {"bridge protocol 2", set("bridgeProtocolVersion", 2)},
        {"unknown kind", [](auto& d) { d["runtimeKind"] = "beta"; d["runtimeContour"] = "packaged"; }},
        {"public with development contour", set("runtimeContour", "development")},
        {"development with packaged contour", set("runtimeKind", "development")},
        {"session not a UUID", set("runtimeSessionId", "0f1e2d3c4b5a49788877665544332211")},
        {"upper-case hash", set("runtimeBuildHash", std::string(64, 'A'))},
        {"hash of 63", set("bridgeBuildHash", std::string(63, 'b'))},
        {"hash of 65", set("bridgeBuildHash", std::string(65, 'b'))},
        {"token of 44", set("leaseToken", std::string(44, 'x'))},
        {"token of 42", set("leaseToken", std::string(42, 'x'))},
        {"token with plus", set("leaseToken", std::string(42, 'x') + "+")},
        {"token with slash", set("leaseToken", std::string(42, 'x') + "/")},
        {"token with equals", set("leaseToken", std::string(42, 'x') + "=")},
        {"expiry 6.001 s after issue", set("expiresAt", "2025-03-01T18:04:11.001Z")},
        {"expiry equal to issue", set("expiresAt", "2025-03-01T18:04:05.000Z")},
        {"issued 5.001 s ahead", [](auto& d) {
             d["issuedAt"] = "2025-03-01T18:04:10.001Z";
             d["expiresAt"] = "2025-03-01T18:04:12.000Z";
         }},
        {"started after issue", set("processStartedAt", "2025-03-01T18:04:05.001Z")},
        {"offset instead of Z", set("issuedAt", "2025-03-01T18:04:05.000+00:00")},
        {"no fraction", set("issuedAt", "2025-03-01T18:04:05Z")},
        {"six fraction digits", set("expiresAt", "2025-03-01T18:04:06.000000Z")},
        {"day out of range", set("processStartedAt", "2025-02-30T18:04:05.000Z")},
        {"port 0", setPort("web", 0)},
        {"port 65536", setPort("secureApi", 65536)},
        {"null web", setPort("web", nullptr)},
        {"null api", setPort("api", nullptr)},
        {"ports not an object", set("ports", nlohmann::json::array())},
    };
    for (const auto& [name, edit] : invalid) {
        nlohmann::json d = base;
        edit(d);
        auto decoded = ActiveRuntimeLeasePayload::decode(d.dump());
        // A rule may be enforced by decode or by isValid, so each case only requires that the two
        // together reject it.
        EXPECT_FALSE(decoded && ActiveRuntimeLeaseStore::isValid(*decoded, now)) << name;
    }

    // The bounds themselves pass. A lease that expired an hour before now is still valid, so
    // isValid judges form and timing limits, not whether the lease is current.
    const std::pair<const char*, Edit> valid[] = {
        {"as written", [](auto&) {}},
        {"upper-case session", set("runtimeSessionId", "0F1E2D3C-4B5A-4978-8877-665544332211")},
        {"expiry exactly 6 s after issue", set("expiresAt", "2025-03-01T18:04:11.000Z")},
        {"issued exactly 5 s ahead", [](auto& d) {
             d["issuedAt"] = "2025-03-01T18:04:10.000Z";
             d["expiresAt"] = "2025-03-01T18:04:12.000Z";
         }},
        {"started at issue", set("processStartedAt", "2025-03-01T18:04:05.000Z")},
        {"development kind", [](auto& d) { d["runtimeKind"] = "development"; d["runtimeContour"] = "development"; }},
        {"all ports", [](auto& d) { d["ports"]["secureApi"] = 1; d["ports"]["cue"] = 65535; }},
        {"expired an hour ago", [](auto& d) {
             d["processStartedAt"] = "2025-03-01T17:00:00.000Z";
             d["issuedAt"] = "2025-03-01T17:04:05.000Z";
             d["expiresAt"] = "2025-03-01T17:04:11.000Z";
         }},
    };
    for (const auto& [name, edit] : valid) {
        nlohmann::json d = base;
        edit(d);
        auto decoded = ActiveRuntimeLeasePayload::decode(d.dump());
        ASSERT_TRUE(decoded) << name;
        EXPECT_TRUE(ActiveRuntimeLeaseStore::isValid(*decoded, now)) << name;
    }
    // Only a single object with nothing after it decodes; an array or trailing text gives no
    // payload.
    EXPECT_FALSE(ActiveRuntimeLeasePayload::decode("[]"));
    EXPECT_FALSE(ActiveRuntimeLeasePayload::decode(base.dump() + "x"));
}

TEST(ActiveRuntimeLeaseStoreTest, AClaimOnAnEmptyFolderWritesAPrivateLeaseAndNothingElse) {
    TestFolder folder;
    const fs::path root = folder / "config" / "Stagora Bridge";
    ActiveRuntimeLeaseStore store(root);
    const TimePoint now = system_clock::now();
    const auto payload = lease(now);
    ::umask(022);
    store.claim(payload, now);
    EXPECT_EQ(TestFolder::mode(root), 0700u);
    EXPECT_EQ(TestFolder::mode(store.leasePath()), 0600u);
    // Only the lease remains, with no claim lock or other file left behind.
    EXPECT_EQ(TestFolder::names(root), std::vector<std::string>{"active-runtime.json"});
    EXPECT_EQ(TestFolder::read(store.leasePath()), payload.encoded());
    EXPECT_EQ(store.readValidated(now), payload);

    // A wider folder is narrowed again at the next operation.
    ::chmod(root.c_str(), 0755);
    // A renewal with the same token two seconds later succeeds and narrows the widened folder back
    // to 0700.
    store.renew(lease(now + seconds(2), payload.leaseToken), now + seconds(2));
    EXPECT_EQ(TestFolder::mode(root), 0700u);
}

TEST(ActiveRuntimeLeaseStoreTest, AClaimReplacesOnlyExpiredOrAbandonedLeases) {
    TestFolder folder;
    const TimePoint now = system_clock::now();
    // Issued a second before now by pid 777, so still unexpired at now.
    const auto existing = lease(now - seconds(1), SecureRandom::token(), 777);
    const auto mine = lease(now);

    // Expired: replaced without asking whether its owner runs.
    {
        Liveness alive;
        ActiveRuntimeLeaseStore store(folder / "expired", alive.validator());
        // Claimed at its own time ten seconds back, this lease expired 4 s before now: 10 s ago
        // plus its 6 s of life.
        store.claim(lease(now - seconds(10)), now - seconds(10));
        store.claim(mine, now);
        EXPECT_EQ(store.readValidated(now), mine);
        // An expired lease is replaced without the validator being asked.
        EXPECT_EQ(alive.calls->load(), 0);
    }
    // Unexpired with a running owner: a conflict naming it, also for the claimer's own lease.
    {
        Liveness alive;
        ActiveRuntimeLeaseStore store(folder / "live", alive.validator());
        store.claim(existing, now);
        try {
            // The validator says 777 runs, so the claim throws a conflict carrying the holder's
            // pid and runtime kind.
            store.claim(mine, now);
            ADD_FAILURE() << "no conflict";
        } catch (const RuntimeSupervisorError& e) {
            EXPECT_EQ(e.kind(), Case::activeRuntimeLeaseConflict);
            EXPECT_EQ(e.processID(), 777);
            EXPECT_EQ(e.leaseKind(), "public");
        }
        EXPECT_EQ(store.readValidated(now), existing);
        // Claiming with the holder's own lease again is still a conflict, and the failed claims
        // leave no claim lock behind.
        EXPECT_EQ(failureOf([&] { store.claim(existing, now); }), Case::activeRuntimeLeaseConflict);
        EXPECT_FALSE(fs::exists(store.lockPath()));
    }
    // Unexpired but its owner is gone or another program: replaced.
    {
        Liveness gone;
        gone.alive = false;
        ActiveRuntimeLeaseStore store(folder / "gone", gone.validator());
        store.claim(existing, now);
        store.claim(mine, now);
        EXPECT_EQ(store.readValidated(now), mine);
        // The validator is asked exactly once, and its false answer lets the new lease replace the
        // unexpired one.
        EXPECT_EQ(gone.calls->load(), 1);
    }
}

TEST(ActiveRuntimeLeaseStoreTest, UnsafeLeaseFilesAreRefusedAndLeftUntouched) {
    const TimePoint now = system_clock::now();
    const std::string valid = lease(now).encoded();
    struct Case_ {
        const char* name;
        std::function<void(const fs::path& lease, const fs::path& folder)> plant;
    };
    // Each plant leaves something other than a private regular file of this user with sensible
    // size at the lease path: a symlink, group or other permission bits, an empty file, one of
    // 65537 bytes, a directory, a fifo or a file given to another user.
    const Case_ cases[] = {
        {"link", [&](auto& file, auto& folder) {
             TestFolder::write(folder / "elsewhere", valid);
             fs::create_symlink(folder / "elsewhere", file);
         }},
        {"readable by others", [&](auto& file, auto&) { TestFolder::write(file, valid, 0644); }},
        {"group bit", [&](auto& file, auto&) { TestFolder::write(file, valid, 0610); }},
        {"empty", [&](auto& file, auto&) { TestFolder::write(file, ""); }},
        {"over the limit", [&](auto& file, auto&) { TestFolder::write(file, valid + std::string(65537 - valid.size(), ' ')); }},
        {"folder", [&](auto& file, auto&) { fs::create_directory(file); }},
        {"fifo", [&](auto& file, auto&) { ::mkfifo(file.c_str(), 0600); }},
        {"foreign", [&](auto& file, auto&) {
             TestFolder::write(file, valid);
             if (canChangeOwners()) {
                 ASSERT_EQ(::chown(file.c_str(), otherUserID, otherUserID), 0);
             }
         }},
    };
    for (const auto& c : cases) {
        // Giving a file to another user needs privileges, so the foreign case runs only where
        // canChangeOwners allows it.
        if (std::string(c.name) == "foreign" && !canChangeOwners()) continue;
        TestFolder folder;
        const fs::path root = folder / "bridge";
        fs::create_directory(root);
        ActiveRuntimeLeaseStore store(root, Liveness{}.validator());
        c.plant(store.leasePath(), folder.path());
        // lstat records the path itself, not a link's target, so the later comparison catches any
        // replacement of the entry.
        struct stat before {};
        ::lstat(store.leasePath().c_str(), &before);
        // claim, renew and readValidated all report the lease as unavailable instead of replacing
        // or reading it.
        EXPECT_EQ(failureOf([&] { store.claim(lease(now), now); }), Case::activeRuntimeLeaseUnavailable) << c.name;
        EXPECT_EQ(failureOf([&] { store.renew(lease(now), now); }), Case::activeRuntimeLeaseUnavailable) << c.name;
        EXPECT_EQ(failureOf([&] { store.readValidated(now); }), Case::activeRuntimeLeaseUnavailable) << c.name;
        // release throws nothing here and must leave the entry as it was: same inode, mode, size
        // and owner, with no other entry in the folder.
        store.release(lease(now).leaseToken, now);
        struct stat after {};
        ASSERT_EQ(::lstat(store.leasePath().c_str(), &after), 0) << c.name;
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
        EXPECT_EQ(after.st_size, before.st_size) << c.name;
        EXPECT_EQ(after.st_uid, before.st_uid) << c.name;
        EXPECT_EQ(TestFolder::names(root), std::vector<std::string>{"active-runtime.json"}) << c.name;
    }
}

TEST(ActiveRuntimeLeaseStoreTest, MalformedOrInvalidLeasesAreReplaced) {
    const TimePoint now = system_clock::now();
    // Unlike the unsafe files above, private regular files that hold no valid lease read as no
    // lease and are overwritten by a claim. The third text is a valid encoding with character 11,
    // the 3 of the version, replaced by 4, which breaks the version rule.
    for (const std::string& content : {std::string("{not json"), std::string("[]"), lease(now).encoded().replace(11, 1, "4")}) {
        TestFolder folder;
        ActiveRuntimeLeaseStore store(folder / "bridge", Liveness{}.validator());
        fs::create_directory(folder / "bridge");
        TestFolder::write(store.leasePath(), content);
        EXPECT_EQ(store.readValidated(now), std::nullopt) << content;
        const auto mine = lease(now);
        store.claim(mine, now);
        EXPECT_EQ(store.readValidated(now), mine) << content;
    }
}

TEST(ActiveRuntimeLeaseStoreTest, AFolderThatIsNotTheUsersOwnIsRefused) {
    TestFolder folder;
    fs::create_directory(folder / "real");
    fs::create_directory_symlink(folder / "real", folder / "bridge");
    // The folder path is a symlink to a real directory; the store refuses it and writes nothing
    // into the target.
    ActiveRuntimeLeaseStore linked(folder / "bridge");
    const TimePoint now = system_clock::now();
    EXPECT_EQ(failureOf([&] { linked.claim(lease(now), now); }), Case::activeRuntimeLeaseUnavailable);
    EXPECT_TRUE(fs::is_empty(folder / "real"));

    TestFolder::write(folder / "plain", "x");
    // A regular file where the folder should be is refused too.
    ActiveRuntimeLeaseStore plain(folder / "plain");
    EXPECT_EQ(failureOf([&] { plain.claim(lease(now), now); }), Case::activeRuntimeLeaseUnavailable);

    // Even a release creates a missing folder.
    ActiveRuntimeLeaseStore fresh(folder / "fresh");
    fresh.release("token", now);
    EXPECT_EQ(TestFolder::mode(folder / "fresh"), 0700u);

    if (!canChangeOwners()) GTEST_SKIP() << "needs root to give a folder away";
    fs::create_directory(folder / "foreign");
    ASSERT_EQ(::chown((folder / "foreign").c_str(), otherUserID, otherUserID), 0);
    ActiveRuntimeLeaseStore foreign(folder / "foreign");
    // A directory owned by another user is refused and left empty.
    EXPECT_EQ(failureOf([&] { foreign.claim(lease(now), now); }), Case::activeRuntimeLeaseUnavailable);
    EXPECT_TRUE(fs::is_empty(folder / "foreign"));
}

TEST(ActiveRuntimeLeaseStoreTest, OnlyTheTokenHolderRenewsOrReleases) {
    TestFolder folder;
    ActiveRuntimeLeaseStore store(folder / "bridge", Liveness{}.validator());
    const TimePoint now = system_clock::now();
    const auto mine = lease(now);
    store.claim(mine, now);

    // A payload whose token differs from the stored one cannot renew it and reports lost
    // ownership.
    EXPECT_EQ(failureOf([&] { store.renew(lease(now), now); }), Case::activeRuntimeLeaseOwnershipLost);
    // The holder may renew its own lease long after it expired.
    const TimePoint later = now + minutes(5);
    const auto renewed = lease(later, mine.leaseToken);
    store.renew(renewed, later);
    EXPECT_EQ(store.readValidated(later), renewed);

    // A stranger's token is ignored without error, while the holder's token deletes the file;
    // after that renew has nothing to match and reports lost ownership.
    store.release(lease(later).leaseToken, later);
    EXPECT_TRUE(fs::exists(store.leasePath()));
    store.release(mine.leaseToken, later);
    EXPECT_FALSE(fs::exists(store.leasePath()));
    EXPECT_EQ(failureOf([&] { store.renew(renewed, later); }), Case::activeRuntimeLeaseOwnershipLost);
    // Neither the lease nor any lock or temporary file remains in the folder.
    EXPECT_EQ(TestFolder::names(folder / "bridge"), std::vector<std::string>{});
}

TEST(ActiveRuntimeLeaseStoreTest, StaleClaimLocksAreRecoveredAndLiveOnesRespected) {
    const TimePoint now = system_clock::now();
    // finishedProcessID yields a pid that no longer runs; the sleep child starts after the test's
    // now, so its start is later than a lock dated a minute before.
    const pid_t dead = finishedProcessID();
    SpawnedProcess later({"/bin/sleep", "30"});
    ASSERT_GT(later.pid(), 0);
    // An ended child not yet waited for: still in the process table, running nothing.
    const pid_t zombie = ::fork();
    // The child exits at once and is not waited for until the end of the test, so it stays a
    // zombie through every case.
    if (zombie == 0) ::_exit(0);
    ASSERT_GT(zombie, 0);
    // Polls up to 400 times at 5 ms, about 2 s, until the process table shows it has ended.
    for (int i = 0; i < 400 && !ProcessTable().read(zombie).stat.hasEnded(); ++i) std::this_thread::sleep_for(milliseconds(5));
    struct Lock {
        const char* name;
        std::string content;
        bool recovered;
        std::optional<seconds> age = std::nullopt;  // set the lock file's modification time this far back
    };
    // A well-formed lock with a dead holder is stale at 11 s old but not at 9.9 s, and never while
    // dated ahead. A running holder keeps it however old, but a zombie or a process that began
    // after issuedAt does not. A parsable lock that breaks a rule is kept even a minute old. Empty
    // or unparsable locks are aged by modification time: a minute old or a minute ahead is stale,
    // while fresh or 4 s ahead is not.
    const Lock cases[] = {
        {"dead holder, 11 s old", lockContent(dead, now - seconds(11)), true},
        {"dead holder, 10 s old", lockContent(dead, now - milliseconds(9900)), false},
        {"dead holder, issued in the future", lockContent(dead, now + seconds(5)), false},
        {"running holder, old", lockContent(::getpid(), now), false},
        {"ended holder not yet reaped, old", lockContent(zombie, now), true},
        // A process that began after the lock was written did not write it: its
        // identifier was reused after the real holder died.
        {"reused identifier", lockContent(later.pid(), now - seconds(60)), true},
        {"extra member", "{\"extra\":1,\"issuedAt\":\"" + stamp(now - seconds(60)) + "\",\"pid\":" + std::to_string(dead) + ",\"version\":1}\n", false, seconds(60)},
        {"version 2", "{\"issuedAt\":\"" + stamp(now - seconds(60)) + "\",\"pid\":" + std::to_string(dead) + ",\"version\":2}\n", false, seconds(60)},
        {"over 1024 bytes", lockContent(dead, now - seconds(60)) + std::string(1100, ' '), false, seconds(60)},
        {"pid 1", lockContent(1, now - seconds(60)), false, seconds(60)},
        // Left by a holder that died before writing it: aged by its modification time.
        {"empty, old", "", true, seconds(60)},
        // Dated by the store's clock rather than by when this case happens to run: a slow disk
        // stretches the cases before it by seconds.
        {"empty, fresh", "", false, seconds(0)},
        // A holder dates its lock by the shared clock: within the clocks' allowed lead it
        // may be one at work; a minute ahead it is none, and waiting would block claims.
        {"empty, 4 s ahead", "", false, seconds(-4)},
        {"empty, a minute ahead", "", true, seconds(-60)},
        {"unparsable, old", "{\"issuedAt\":", true, seconds(60)},
    };
    for (const auto& c : cases) {
        TestFolder folder;
        const fs::path root = folder / "bridge";
        fs::create_directory(root);
        ::chmod(root.c_str(), 0700);
        // The check is made later than the locks were written, as a clock that ran on.
        ActiveRuntimeLeaseStore store(root, Liveness{}.validator(), [&] {
            const std::string name = c.name;
            return name == "running holder, old" || name.starts_with("ended holder") ? now + seconds(3600) : now;
        });
        writeLock(root, c.content);
        if (c.age) {
            const TimePoint modified = now - *c.age;
            // Sets both access and modification times to now minus age, split from one nanosecond
            // count; AT_SYMLINK_NOFOLLOW touches the lock entry itself.
            const auto sinceEpoch = duration_cast<nanoseconds>(modified.time_since_epoch()).count();
            timespec times[2] = {{sinceEpoch / 1000000000, sinceEpoch % 1000000000},
                                 {sinceEpoch / 1000000000, sinceEpoch % 1000000000}};
            ::utimensat(AT_FDCWD, store.lockPath().c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        // A recovered lock lets the claim write the lease and is itself removed. A respected one
        // fails the claim as unavailable, leaving the lock bytes as written and no lease.
        const auto failure = failureOf([&] { store.claim(lease(now), now); });
        if (c.recovered) {
            EXPECT_EQ(failure, std::nullopt) << c.name;
            EXPECT_FALSE(fs::exists(store.lockPath())) << c.name;
            EXPECT_TRUE(fs::exists(store.leasePath())) << c.name;
        } else {
            EXPECT_EQ(failure, Case::activeRuntimeLeaseUnavailable) << c.name;
            EXPECT_EQ(TestFolder::read(store.lockPath()), c.content) << c.name;
            EXPECT_FALSE(fs::exists(store.leasePath())) << c.name;
        }
    }
    // Reaps the zombie so it does not outlive the test.
    int status = 0;
    ::waitpid(zombie, &status, 0);
}

TEST(ActiveRuntimeLeaseStoreTest, AReleaseWhileAnotherHoldsTheLockDoesNothing) {
    TestFolder folder;
    ActiveRuntimeLeaseStore store(folder / "bridge", Liveness{}.validator());
    const TimePoint now = system_clock::now();
    const auto mine = lease(now);
    store.claim(mine, now);
    // A lock naming this running test process is live, so release must not take it: both the lease
    // and the lock stay.
    writeLock(folder / "bridge", lockContent(::getpid(), now));
    store.release(mine.leaseToken, now);
    EXPECT_EQ(store.readValidated(now), mine);
    EXPECT_TRUE(fs::exists(store.lockPath()));
}

TEST(ActiveRuntimeLeaseStoreIntegrationTest, TheLivenessTestKnowsTheApplicationByItsProgramPath) {
    TestFolder folder;
    const fs::path program = folder / "Stagora.app" / "Contents" / "MacOS" / "StagoraApp";
    fs::create_directories(program.parent_path());
    // The copy of sleep runs from a path shaped like an application bundle, while other runs the
    // same program from its usual path.
    fs::copy_file("/bin/sleep", program);
    ::chmod(program.c_str(), 0755);
    SpawnedProcess app({program.string(), "30"});
    SpawnedProcess other({"/bin/sleep", "30"});
    // The fourth argument becomes the shell's $0, so the process's command line names the
    // development script while the shell loops.
    SpawnedProcess development({"/bin/sh", "-c", "while :; do sleep 1; done", "node scripts/run-dev-app.mjs"});
    ASSERT_GT(app.pid(), 0);
    ASSERT_GT(development.pid(), 0);
    const TimePoint now = system_clock::now();

    // Builds a lease for the pid with the given kind and its matching contour, the only pairings
    // isValid accepts.
    auto asKind = [&](pid_t pid, const char* kind) {
        auto p = lease(now, SecureRandom::token(), pid);
        p.runtimeKind = kind;
        p.runtimeContour = std::string(kind) == "public" ? "packaged" : "development";
        return p;
    };
    // The spawn returns once each child exists; on a busy machine it becomes its new program later.
    ASSERT_TRUE(eventually([&] { return ActiveRuntimeLeaseStore::isExpectedRuntimeProcess(asKind(app.pid(), "public")); }));
    ASSERT_TRUE(eventually([&] {
        return ActiveRuntimeLeaseStore::isExpectedRuntimeProcess(asKind(development.pid(), "development"));
    }));
    // Only the bundle-path program passes as public and only the named shell as development; the
    // plain sleep, this test, an ended pid and the application asked about as development all
    // fail.
    EXPECT_TRUE(ActiveRuntimeLeaseStore::isExpectedRuntimeProcess(asKind(app.pid(), "public")));
    EXPECT_FALSE(ActiveRuntimeLeaseStore::isExpectedRuntimeProcess(asKind(other.pid(), "public")));
    EXPECT_FALSE(ActiveRuntimeLeaseStore::isExpectedRuntimeProcess(asKind(::getpid(), "public")));
    EXPECT_FALSE(ActiveRuntimeLeaseStore::isExpectedRuntimeProcess(asKind(finishedProcessID(), "public")));
    EXPECT_FALSE(ActiveRuntimeLeaseStore::isExpectedRuntimeProcess(asKind(app.pid(), "development")));
    EXPECT_TRUE(ActiveRuntimeLeaseStore::isExpectedRuntimeProcess(asKind(development.pid(), "development")));

    // Through the store: the running application's lease blocks a claim; another program's does not.
    ActiveRuntimeLeaseStore store(folder / "bridge");
    // store uses the default validator, which looks at real processes; trusting only serves to
    // plant the application's lease.
    ActiveRuntimeLeaseStore trusting(folder / "bridge", Liveness{}.validator());
    trusting.claim(asKind(app.pid(), "public"), now);
    try {
        store.claim(lease(now), now);
        ADD_FAILURE() << "no conflict";
    } catch (const RuntimeSupervisorError& e) {
        EXPECT_EQ(e.kind(), Case::activeRuntimeLeaseConflict);
        EXPECT_EQ(e.processID(), app.pid());
    }
    // Once the application has ended, its unexpired lease is replaced.
    app.stop();
    const auto mine = lease(now);
    store.claim(mine, now);
    EXPECT_EQ(store.readValidated(now), mine);
}

TEST(ActiveRuntimeLeaseStoreIntegrationTest, ConcurrentClaimsFromRealProcessesHaveOneWinner) {
    TestFolder folder;
    const fs::path root = folder / "bridge";
    ActiveRuntimeLeaseStore(root).release("none", system_clock::now());  // creates the folder
    constexpr int claimers = 4;
    // A pipe used as a start gate: each child blocks reading it until the parent closes the write
    // end.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < claimers; ++i) {
        pid_t child = ::fork();
        if (child == 0) {
            ::close(go[1]);
            char byte;
            // read returns 0 at end of file once every write end is closed, which is why each
            // child first closes its own copy. An error exits with status 9, which fails the
            // outcome counts.
            if (::read(go[0], &byte, 1) < 0) ::_exit(9);
            // Every lease counts as live, so only the first claim can succeed.
            ActiveRuntimeLeaseStore store(root, [](const ActiveRuntimeLeasePayload&) { return true; });
            const TimePoint now = system_clock::now();
            // Each child claims with its own pid and a fresh token.
            auto payload = lease(now, SecureRandom::token(), ::getpid());
            try {
                store.claim(payload, now);
            } catch (const RuntimeSupervisorError& e) {
                ::_exit(e.kind() == Case::activeRuntimeLeaseConflict ? 1 : 2);
            } catch (...) {
                ::_exit(3);
            }
            // The winner keeps rewriting its lease while the reader reads.
            for (int n = 0; n < 100; ++n) {
                // Each renewal rewrites the file while the parent's reader keeps reading it,
                // giving the reader many chances to meet a half-written file.
                const TimePoint t = system_clock::now();
                try {
                    store.renew(lease(t, payload.leaseToken, ::getpid()), t);
                } catch (...) {
                    // A renewal may meet another claimer's lock; that is no error here.
                }
            }
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    ::close(go[0]);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, partial{0};
    // Reads the lease file in a loop and counts contents that do not decode; a zero count shows
    // each write replaces the file whole.
    std::thread reader([&] {
        const fs::path file = root / "active-runtime.json";
        while (!done) {
            if (!fs::exists(file)) continue;
            const std::string content = TestFolder::read(file);
            if (content.empty()) continue;  // replaced between the check and the open
            ++reads;
            if (!ActiveRuntimeLeasePayload::decode(content)) ++partial;
        }
    });
    ::close(go[1]);  // all children start at once
    std::map<int, int> outcomes;
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // Status 0 marks the single winner; 1 is a conflict and 2 another supervisor error,
        // together the other three. A child ended by a signal counts under -1.
        ++outcomes[WIFEXITED(status) ? WEXITSTATUS(status) : -1];
    }
    done = true;
    reader.join();
    EXPECT_EQ(outcomes[0], 1);
    EXPECT_EQ(outcomes[1] + outcomes[2], claimers - 1);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(partial.load(), 0);
    // Once all children have ended, neither the claim lock nor any .tmp file remains.
    EXPECT_FALSE(fs::exists(root / ActiveRuntimeLeaseStore::claimLockFilename));
    for (const auto& name : TestFolder::names(root)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

// Dates far outside the span of the clock's nanosecond time points (about 1678-2262)
// are compared without overflow: the past is past and the future is future, for the
// lease's own times and for the claim lock's.
TEST(ActiveRuntimeLeaseStoreTest, FarDatesAreJudgedByTheCalendarAtEveryClockCheck) {
    const TimePoint now = system_clock::now();
    const pid_t dead = finishedProcessID();
    struct Year {
        const char* issued;
        bool past;
    };
    // Each issue time is paired with whether it lies in the past; the lease keeps the 30 s start
    // and 6 s expiry offsets around it.
    const Year years[] = {
        {"0001-06-01T00:00:00.000Z", true},  {"1012-06-01T12:00:00.000Z", true},
        {"1677-06-01T00:00:00.000Z", true},  {"2263-01-01T00:00:00.000Z", false},
        {"9999-12-31T23:59:00.000Z", false},
    };
    for (const auto& year : years) {
        const ISO8601::Instant issued = *ISO8601::parseWithMilliseconds(year.issued);
        // Starts from a valid lease and moves only its three times.
        auto far = lease(now);
        far.processStartedAt = ISO8601::formatWithMilliseconds(issued - seconds(30));
        far.issuedAt = ISO8601::formatWithMilliseconds(issued);
        far.expiresAt = ISO8601::formatWithMilliseconds(issued + seconds(6));

        // A lease from the far past is well formed and long expired; one from the far
        // future leads the clock by more than is allowed.
        EXPECT_EQ(ActiveRuntimeLeaseStore::isValid(far, now), year.past) << year.issued;
        {
            TestFolder folder;
            Liveness alive;
            ActiveRuntimeLeaseStore store(folder / "bridge", alive.validator());
            fs::create_directory(folder / "bridge");
            ::chmod((folder / "bridge").c_str(), 0700);
            TestFolder::write(store.leasePath(), far.encoded());
            // readValidated returns the far-past lease and nothing for the far-future one. Either
            // way the claim succeeds without asking the validator, the past lease being expired
            // and the future one invalid.
            EXPECT_EQ(store.readValidated(now).has_value(), year.past) << year.issued;
            const auto mine = lease(now);
            EXPECT_EQ(failureOf([&] { store.claim(mine, now); }), std::nullopt) << year.issued;
            EXPECT_EQ(store.readValidated(now), mine) << year.issued;
            EXPECT_EQ(alive.calls->load(), 0) << year.issued << ": neither lease may be taken for unexpired";
        }

        // Claim locks dated so: a past one is stale (its dead holder, or a running process
        // that began long after it, cannot hold it); a future one is left alone.
        const std::string dated = std::string("{\"issuedAt\":\"") + year.issued + "\",\"pid\":";
        const std::pair<const char*, std::string> locks[] = {
            {"dead holder", dated + std::to_string(dead) + ",\"version\":1}\n"},
            {"running holder", dated + std::to_string(::getpid()) + ",\"version\":1}\n"},
        };
        for (const auto& [holder, content] : locks) {
            TestFolder folder;
            const fs::path root = folder / "bridge";
            fs::create_directory(root);
            ::chmod(root.c_str(), 0700);
            // The clock is fixed at now, so the lock's issuedAt is the only time in play.
            ActiveRuntimeLeaseStore store(root, Liveness{}.validator(), [now] { return now; });
            writeLock(root, content);
            const auto failure = failureOf([&] { store.claim(lease(now), now); });
            if (year.past) {
                EXPECT_EQ(failure, std::nullopt) << year.issued << ", " << holder;
                EXPECT_FALSE(fs::exists(store.lockPath())) << year.issued << ", " << holder;
            } else {
                EXPECT_EQ(failure, Case::activeRuntimeLeaseUnavailable) << year.issued << ", " << holder;
                EXPECT_EQ(TestFolder::read(store.lockPath()), content) << year.issued << ", " << holder;
            }
        }

        // An empty lock is aged by its modification time: one from the past is stale, and
        // so is one dated further ahead than clocks disagree. File systems clamp far times
        // to what they can store; either way the stored time is far from now.
        TestFolder folder;
        const fs::path root = folder / "bridge";
        fs::create_directory(root);
        ::chmod(root.c_str(), 0700);
        ActiveRuntimeLeaseStore store(root, Liveness{}.validator(), [now] { return now; });
        writeLock(root, "");
        // Whole seconds since the epoch, negative for years before 1970, set as the empty lock's
        // modification time.
        const auto secondsSinceEpoch = duration_cast<seconds>(issued.time_since_epoch()).count();
        const timespec times[2] = {{static_cast<time_t>(secondsSinceEpoch), 0}, {static_cast<time_t>(secondsSinceEpoch), 0}};
        ::utimensat(AT_FDCWD, store.lockPath().c_str(), times, AT_SYMLINK_NOFOLLOW);
        struct stat stored {};
        ASSERT_EQ(::lstat(store.lockPath().c_str(), &stored), 0);
        // Only requires the stored time to be more than 60 s from now in either direction,
        // whatever clamping the file system applied.
        const bool storedPast = stored.st_mtim.tv_sec < duration_cast<seconds>(now.time_since_epoch()).count() - 60;
        const bool storedFuture = stored.st_mtim.tv_sec > duration_cast<seconds>(now.time_since_epoch()).count() + 60;
        ASSERT_TRUE(storedPast || storedFuture) << year.issued << ": modification time stored as " << stored.st_mtim.tv_sec;
        // Both a far-past and a far-future empty lock are stale, so the claim succeeds and removes
        // it.
        EXPECT_EQ(failureOf([&] { store.claim(lease(now), now); }), std::nullopt) << year.issued << ", empty lock";
        EXPECT_FALSE(fs::exists(store.lockPath())) << year.issued << ", empty lock";
    }
}

// tmpfs keeps any modification time of 64 bits of seconds, far beyond what milliseconds can
// count: the lock's age must neither wrap nor make the lock fresh for ever.
TEST(ActiveRuntimeLeaseStoreTest, AnEmptyLockDatedAtTheEndOfTimeIsStale) {
    // mkdtemp fills in the X's to make a unique folder on the tmpfs, and the test is skipped when
    // the folder or the directory is missing.
    char pattern[] = "/dev/shm/stagora-test-XXXXXX";
    if (!fs::is_directory("/dev/shm") || !::mkdtemp(pattern)) GTEST_SKIP() << "no tmpfs at /dev/shm to keep such a date";
    // Removes the temporary folder when the test leaves this scope, including by skip or failed
    // assertion.
    struct Removal {
        fs::path path;
        ~Removal() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } folder{pattern};
    const fs::path root = folder.path / "bridge";
    fs::create_directory(root);
    ::chmod(root.c_str(), 0700);
    const TimePoint now = system_clock::now();
    ActiveRuntimeLeaseStore store(root, Liveness{}.validator(), [now] { return now; });
    writeLock(root, "");
    // Just past the last second whose milliseconds fit in 64 bits.
    const time_t endOfTime = 9'223'372'036'854'775;
    const timespec times[2] = {{endOfTime, 999'999'999}, {endOfTime, 999'999'999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, store.lockPath().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    struct stat stored {};
    ASSERT_EQ(::lstat(store.lockPath().c_str(), &stored), 0);
    // Skips when the stored time differs, since the case needs exactly this value on disk.
    if (stored.st_mtim.tv_sec != endOfTime) {
        GTEST_SKIP() << "the file system at /dev/shm stored the date as " << stored.st_mtim.tv_sec << " s";
    }
    // The lock must count as stale, neither wrapping to a negative age nor reading as fresh, so
    // the claim removes it and writes the lease.
    EXPECT_EQ(failureOf([&] { store.claim(lease(now), now); }), std::nullopt);
    EXPECT_FALSE(fs::exists(store.lockPath()));
    EXPECT_TRUE(fs::exists(store.leasePath()));
}
