/*
 * Tests a file-backed credential store that maps a fixed set of account names to file names inside
 * one private folder, an in-memory store, and a runtime control token provider built on either.
 * Each test makes a fresh temporary folder, plants files or folders with chosen modes and owners,
 * and compares outcomes through failureOf, which turns a thrown PrivateFileCredentialStoreError
 * into an optional value. The token tests check that a usable stored value is reused, that an
 * unusable one is replaced by a fresh 43-character token written back, and that concurrent first
 * calls create exactly one token.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "Credentials/InMemoryCredentialStore.h"
#include "Credentials/PrivateFileCredentialStore.h"
#include "Credentials/PrivateFileCredentialStoreError.h"
#include "ForkedChild.h"
#include "Models/ApplicationPaths.h"
#include "Runtime/RuntimeControlTokenError.h"
#include "Runtime/RuntimeControlTokenProvider.h"
#include "TestFolder.h"

using namespace stagora;
namespace fs = std::filesystem;
using E = PrivateFileCredentialStoreError;

namespace {

// The only account the test stores accept; every other account name is expected to fail with
// unsupportedAccount.
constexpr const char* account = "runtime.control-token";
// The file name the account maps to, so tests can inspect the file directly on disk.
constexpr const char* fileName = "runtime-control-token";

// Builds a store whose one mapping is account to fileName, with 65536 as the size bound: the tests
// expect exactly 65536 bytes to be accepted and 65537 to be refused.
std::shared_ptr<PrivateFileCredentialStore> makeStore(const fs::path& directory) {
    return std::make_shared<PrivateFileCredentialStore>(
        directory, std::map<std::string, std::string>{{account, fileName}}, 65536);
}

// Answers the store error the operation threw, or nullopt if it returned normally; other exception
// types are not caught and fail the test, so a wrong error type is never mistaken for success.
std::optional<E> failureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const E& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace

namespace stagora {
// Declared in the error's own namespace so gtest finds it by argument-dependent lookup and prints
// the message of a mismatched error rather than its raw bytes.
void PrintTo(const PrivateFileCredentialStoreError& e, std::ostream* out) { *out << e.message(); }
}  // namespace stagora

TEST(CredentialStoreTest, StoresReadsReplacesAndDeletesOwnerOnlyValues) {
    TestFolder folder;
    const fs::path credentials = folder / "Credentials";
    auto store = makeStore(credentials);
    // Reading creates the missing folder, owner-only, and finds nothing.
    EXPECT_EQ(store->data(account), std::nullopt);
    // The folder is created 0700 on a read, before the test sets any umask.
    EXPECT_EQ(TestFolder::mode(credentials), 0700u);

    ::umask(022);
    store->set("first", account);
    store->set("second value", account);
    EXPECT_EQ(store->data(account), "second value");
    EXPECT_EQ(TestFolder::mode(credentials / fileName), 0600u);
    // Only the credential file is left after a replacement, so no temporary file stays behind in
    // the folder.
    EXPECT_EQ(TestFolder::names(credentials), std::vector<std::string>{fileName});

    store->deleteAccount(account);
    EXPECT_FALSE(fs::exists(credentials / fileName));
    // Deleting an account whose file is already gone is not an error.
    EXPECT_NO_THROW(store->deleteAccount(account));

    const std::string largest(65536, 'x');
    store->set(largest, account);
    EXPECT_EQ(store->data(account), largest);
}

// The expected order of checks is value size first, then account, then the disk; an empty value
// counts as out of range, so valid values are 1 to 65536 bytes.
TEST(CredentialStoreTest, ValueSizeAndAccountAreCheckedBeforeAnythingElse) {
    TestFolder folder;
    auto store = makeStore(folder / "Credentials");
    EXPECT_EQ(failureOf([&] { store->set("", account); }), E(E::Case::valueTooLarge));
    // An empty value with an unknown account still reports valueTooLarge, which shows the size
    // check comes before the account check.
    EXPECT_EQ(failureOf([&] { store->set("", "unknown"); }), E(E::Case::valueTooLarge));
    EXPECT_EQ(failureOf([&] { store->set(std::string(65537, 'x'), account); }), E(E::Case::valueTooLarge));
    EXPECT_EQ(failureOf([&] { store->set("v", "unknown"); }), E(E::Case::unsupportedAccount));
    EXPECT_EQ(failureOf([&] { store->data("unknown"); }), E(E::Case::unsupportedAccount));
    EXPECT_EQ(failureOf([&] { store->deleteAccount("unknown"); }), E(E::Case::unsupportedAccount));
    // None of these touched the disk.
    EXPECT_FALSE(fs::exists(folder / "Credentials"));
}

TEST(CredentialStoreTest, RefusedFilesAreLeftUntouchedByEveryOperation) {
    // One planted file per row; every row gives both failures, and a single writeFailure covers
    // set() and deleteAccount().
    struct Case {
        const char* name;
        std::function<void(const fs::path& file, const fs::path& folder)> plant;
        std::optional<E> readFailure;  // what data() reports
        E writeFailure;                // what set() and delete report
    };
    const Case cases[] = {
        {"wide mode", [](auto& file, auto&) { TestFolder::write(file, "token", 0644); },
         E(E::Case::invalidPermissions), E(E::Case::invalidPermissions)},
        {"read-only", [](auto& file, auto&) { TestFolder::write(file, "token", 0400); },
         E(E::Case::invalidPermissions), E(E::Case::invalidPermissions)},
        {"oversized", [](auto& file, auto&) { TestFolder::write(file, std::string(65537, 'x')); },
         E(E::Case::valueTooLarge), E(E::Case::valueTooLarge)},
        {"link", [](auto& file, auto& folder) {
             // The link points out of the credentials folder at a real file, whose contents are
             // checked afterwards to show that no write followed the link.
             TestFolder::write(folder / "elsewhere", "token");
             fs::create_symlink(folder / "elsewhere", file);
         }, E(E::Case::invalidFile), E(E::Case::invalidFile)},
        {"folder", [](auto& file, auto&) { fs::create_directory(file); }, E(E::Case::invalidFile), E(E::Case::invalidFile)},
        // Would block an ordinary open for ever.
        {"fifo", [](auto& file, auto&) { ::mkfifo(file.c_str(), 0600); }, E(E::Case::invalidFile), E(E::Case::invalidFile)},
    };
    for (const auto& c : cases) {
        TestFolder folder;
        const fs::path credentials = folder / "Credentials";
        fs::create_directory(credentials);
        ::chmod(credentials.c_str(), 0700);
        const fs::path file = credentials / fileName;
        c.plant(file, folder.path());
        // lstat records the planted entry itself, not the target of the link.
        struct stat before {};
        ::lstat(file.c_str(), &before);
        auto store = makeStore(credentials);
        EXPECT_EQ(failureOf([&] { store->data(account); }), c.readFailure) << c.name;
        EXPECT_EQ(failureOf([&] { store->set("new-token", account); }), c.writeFailure) << c.name;
        EXPECT_EQ(failureOf([&] { store->deleteAccount(account); }), c.writeFailure) << c.name;
        struct stat after {};
        ASSERT_EQ(::lstat(file.c_str(), &after), 0) << c.name;
        // Same inode, mode and size after all three calls means the entry was not replaced,
        // chmod-ed or truncated.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
        EXPECT_EQ(after.st_size, before.st_size) << c.name;
        if (fs::exists(folder / "elsewhere")) {
            EXPECT_EQ(TestFolder::read(folder / "elsewhere"), "token");
        }
        // No operation left a temporary or replacement file beside the refused one.
        EXPECT_EQ(TestFolder::names(credentials), std::vector<std::string>{fileName}) << c.name;
    }
}

TEST(CredentialStoreTest, AnEmptyFileCannotBeReadButMayBeReplaced) {
    TestFolder folder;
    const fs::path credentials = folder / "Credentials";
    fs::create_directory(credentials);
    ::chmod(credentials.c_str(), 0700);
    TestFolder::write(credentials / fileName, "");
    auto store = makeStore(credentials);
    // An empty file fails the read with the same size error that an empty value gets on writes,
    // yet a later set() may replace it.
    EXPECT_EQ(failureOf([&] { store->data(account); }), E(E::Case::valueTooLarge));
    store->set("fresh", account);
    EXPECT_EQ(store->data(account), "fresh");
}

TEST(CredentialStoreTest, TheFolderMustBeReachedWithoutLinksAndBePrivate) {
    TestFolder folder;
    fs::create_directory(folder / "real");
    ::chmod((folder / "real").c_str(), 0700);
    fs::create_directory_symlink(folder / "real", folder / "linked");
    fs::create_directory(folder / "wide");
    ::chmod((folder / "wide").c_str(), 0755);
    fs::create_directory(folder / "readonly");
    ::chmod((folder / "readonly").c_str(), 0500);
    TestFolder::write(folder / "plain", "x");

    // Links anywhere on the path, a non-folder, a relative path and the root all give
    // invalidDirectory; a group-readable folder gives invalidPermissions; a missing parent gives
    // the system error ENOENT.
    const std::pair<fs::path, std::optional<E>> cases[] = {
        {folder / "linked", E(E::Case::invalidDirectory)},
        {folder / "linked" / "inner", E(E::Case::invalidDirectory)},
        {folder / "plain", E(E::Case::invalidDirectory)},
        {folder / "wide", E(E::Case::invalidPermissions)},
        {folder / "missing" / "Credentials", E::system(ENOENT)},
        {"relative/Credentials", E(E::Case::invalidDirectory)},
        {"/", E(E::Case::invalidDirectory)},
        {folder / "readonly", std::nullopt},
        // "." and ".." are resolved textually at construction.
        {folder / "wide" / ".." / "real", std::nullopt},
    };
    for (const auto& [directory, expected] : cases) {
        auto store = makeStore(directory);
        EXPECT_EQ(failureOf([&] { store->data(account); }), expected) << directory;
    }
    // A missing parent is reported, never created.
    EXPECT_FALSE(fs::exists(folder / "missing"));
    // A folder with too wide a mode is refused without the store changing its mode.
    EXPECT_EQ(TestFolder::mode(folder / "wide"), 0755u);
}

TEST(CredentialStoreTest, ForeignOwnersAreRefused) {
    // Giving a file to another user needs root, so the test is skipped without it.
    if (!canChangeOwners()) GTEST_SKIP() << "needs root to give files away";
    TestFolder folder;
    const fs::path credentials = folder / "Credentials";
    fs::create_directory(credentials);
    ::chmod(credentials.c_str(), 0700);
    TestFolder::write(credentials / fileName, "someone else's token");
    ASSERT_EQ(::chown((credentials / fileName).c_str(), otherUserID, otherUserID), 0);
    auto store = makeStore(credentials);
    EXPECT_EQ(failureOf([&] { store->data(account); }), E(E::Case::invalidOwner));
    EXPECT_EQ(failureOf([&] { store->set("mine", account); }), E(E::Case::invalidOwner));
    EXPECT_EQ(failureOf([&] { store->deleteAccount(account); }), E(E::Case::invalidOwner));
    EXPECT_EQ(TestFolder::read(credentials / fileName), "someone else's token");

    // After the file is refused, giving the folder away as well makes the read fail with
    // invalidOwner too.
    ASSERT_EQ(::chown(credentials.c_str(), otherUserID, otherUserID), 0);
    EXPECT_EQ(failureOf([&] { store->data(account); }), E(E::Case::invalidOwner));
}

// Unlike the file store, the in-memory store takes any account name and an empty value.
TEST(CredentialStoreTest, InMemoryStoreKeepsValuesPerAccount) {
    InMemoryCredentialStore store;
    EXPECT_EQ(store.data("a"), std::nullopt);
    store.set("1", "a");
    store.set("2", "b");
    store.set("3", "a");
    store.set("", "c");
    EXPECT_EQ(store.data("a"), "3");
    EXPECT_EQ(store.data("c"), "");
    store.deleteAccount("a");
    EXPECT_EQ(store.data("a"), std::nullopt);
    EXPECT_EQ(store.data("b"), "2");
}

TEST(CredentialStoreTest, ErrorTexts) {
    EXPECT_EQ(E::system(2).message(), "Credential storage failed with POSIX error 2.");
    EXPECT_EQ(E(E::Case::invalidPermissions).message(), "A credential file must have permissions 0600.");
    EXPECT_EQ(RuntimeControlTokenError::randomGenerationFailed(-25).message(), "Secure random generation failed (-25).");
}

// The token is 43 characters drawn only from the URL-safe base64 alphabet, is written to the
// store, and is returned again by the same provider and by a new provider over the same folder.
TEST(RuntimeControlTokenTest, CreatesOnceAndReturnsTheSameTokenAfterwards) {
    TestFolder folder;
    auto store = makeStore(folder / "Credentials");
    RuntimeControlTokenProvider provider(store, true);
    const std::string token = provider.loadOrCreateRuntimeControlToken();
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_EQ(TestFolder::read(folder / "Credentials" / fileName), token);
    EXPECT_EQ(provider.loadOrCreateRuntimeControlToken(), token);
    RuntimeControlTokenProvider another(makeStore(folder / "Credentials"), true);
    EXPECT_EQ(another.loadOrCreateRuntimeControlToken(), token);
}

// A stored value is kept only if it is valid UTF-8 of at least 32 characters, counted as
// characters rather than bytes; otherwise a fresh token replaces it in the store.
TEST(RuntimeControlTokenTest, UnusableStoredValuesAreReplacedAndUsableOnesKept) {
    const std::string cyrillic32 = [] {
        std::string s;
        for (int i = 0; i < 32; ++i) s += "ж";
        return s;
    }();
    struct Case {
        std::string stored;
        bool kept;
    };
    const Case cases[] = {
        {std::string(31, 'a'), false},
        {std::string(32, 'a'), true},
        {"0123456789 0123456789 0123456789", true},
        {cyrillic32, true},  // 32 characters in 64 bytes
        {cyrillic32.substr(2), false},  // 31 characters in 62 bytes
        {std::string(40, '\xff'), false},
        {std::string(40, 'a') + "\xc3", false},
    };
    for (const auto& c : cases) {
        auto store = std::make_shared<InMemoryCredentialStore>();
        store->set(c.stored, account);
        RuntimeControlTokenProvider provider(store, true);
        const std::string token = provider.loadOrCreateRuntimeControlToken();
        if (c.kept) {
            EXPECT_EQ(token, c.stored);
        } else {
            EXPECT_EQ(token.size(), 43u);
            EXPECT_EQ(store->data(account), token);
        }
    }
}

TEST(RuntimeControlTokenTest, StoreRefusalsAndRandomFailuresLeaveNothingBehind) {
    TestFolder folder;
    const fs::path credentials = folder / "Credentials";
    fs::create_directory(credentials);
    ::chmod(credentials.c_str(), 0700);
    TestFolder::write(credentials / fileName, "short", 0644);
    RuntimeControlTokenProvider provider(makeStore(credentials), true);
    // A refusal from the store propagates out of the provider, and the refused file keeps both its
    // contents and its mode.
    EXPECT_EQ(failureOf([&] { provider.loadOrCreateRuntimeControlToken(); }), E(E::Case::invalidPermissions));
    EXPECT_EQ(TestFolder::read(credentials / fileName), "short");
    EXPECT_EQ(TestFolder::mode(credentials / fileName), 0644u);

    auto memory = std::make_shared<InMemoryCredentialStore>();
    // The third argument fills the bytes and returns a status; -25 is reported through
    // RuntimeControlTokenError, and nothing is stored.
    RuntimeControlTokenProvider failing(memory, true, [](std::span<std::uint8_t>) { return -25; });
    try {
        failing.loadOrCreateRuntimeControlToken();
        ADD_FAILURE() << "no error";
    } catch (const RuntimeControlTokenError& e) {
        EXPECT_EQ(e.status(), -25);
    }
    EXPECT_EQ(memory->data(account), std::nullopt);
}

TEST(RuntimeControlTokenTest, WithoutPersistenceTheTokenLivesInTheProviderOnly) {
    auto memory = std::make_shared<InMemoryCredentialStore>();
    // With persistence off, the token is cached in the provider only: the store stays empty, and a
    // second provider makes a different token.
    RuntimeControlTokenProvider provider(memory, false);
    const std::string token = provider.loadOrCreateRuntimeControlToken();
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(provider.loadOrCreateRuntimeControlToken(), token);
    EXPECT_EQ(memory->data(account), std::nullopt);
    EXPECT_NE(RuntimeControlTokenProvider(memory, false).loadOrCreateRuntimeControlToken(), token);
}

namespace {

// Counts writes and widens the window between reading and writing, so that calls
// that were not serialised would each create a token.
class SlowCountingStore final : public SecureCredentialStoring {
public:
    explicit SlowCountingStore(std::shared_ptr<SecureCredentialStoring> inner) : inner_(std::move(inner)) {}
    // Sleeping after the read widens the gap before a possible set, so unserialised first calls
    // would all see no value.
    std::optional<std::string> data(const std::string& a) override {
        auto value = inner_->data(a);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return value;
    }
    void set(std::string_view v, const std::string& a) override {
        // Atomic because the eight threads may call set at the same time.
        ++sets;
        inner_->set(v, a);
    }
    void deleteAccount(const std::string& a) override { inner_->deleteAccount(a); }
    std::atomic<int> sets{0};

private:
    std::shared_ptr<SecureCredentialStoring> inner_;
};

}  // namespace

// Exactly one set and equal tokens everywhere show that the provider serialises the first
// creation.
TEST(RuntimeControlTokenTest, ConcurrentFirstCallsCreateOneToken) {
    TestFolder folder;
    auto store = std::make_shared<SlowCountingStore>(makeStore(folder / "Credentials"));
    RuntimeControlTokenProvider provider(store, true);
    // Sized before the threads start, so the slot references each thread writes through stay
    // valid.
    std::vector<std::string> tokens(8);
    std::vector<std::thread> threads;
    for (auto& slot : tokens) threads.emplace_back([&] { slot = provider.loadOrCreateRuntimeControlToken(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(store->sets.load(), 1);
    for (const auto& t : tokens) EXPECT_EQ(t, tokens.front());
    EXPECT_EQ(TestFolder::read(folder / "Credentials" / fileName), tokens.front());
}
