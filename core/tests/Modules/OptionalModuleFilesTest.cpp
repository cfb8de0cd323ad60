/*
 * Tests the owner-only file operations. assertNoLinks, prepareDirectory, writePrivate and
 * privateData each refuse relative, dotted or linked paths with the unsafePath case. Directories
 * are narrowed to 0700, and written files end up 0600 through an atomic replace that keeps the old
 * content on failure and leaves no temporary behind. Reads accept only owner-only regular files
 * within a size limit. Hashing is checked against SHA256::hexDigest and the openssl tool, with
 * cancellation, and BoundedFileReader is checked for the reason it gives for each refusal. Cases
 * that need another owner run only when owners can be changed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ForkedChild.h"
#include "Platform/AtomicFileWriter.h"
#include "Platform/BoundedFileReader.h"
#include "Platform/FileDescriptor.h"
#include "Modules/OptionalModuleError.h"
#include "Modules/OptionalModuleFiles.h"
#include "Support/AppLanguage.h"
#include "Support/Error.h"
#include "Support/SHA256.h"
#include "TestFolder.h"

using namespace stagora;
namespace fs = std::filesystem;

namespace {

// True only when the operation throws OptionalModuleError with the unsafePath case. Returning
// normally, or throwing anything else, gives false.
bool isUnsafePath(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const OptionalModuleError& e) {
        return e.value() == OptionalModuleError::Case::unsafePath;
    } catch (...) {
    }
    return false;
}

}  // namespace

TEST(OptionalModuleFilesTest, UnsafePathTextsInBothLanguages) {
    AppLanguage::setCurrent(AppLanguage::en);
    EXPECT_EQ(OptionalModuleError::unsafePath().message(), "The installation folder failed the security check.");
    AppLanguage::setCurrent(AppLanguage::ru);
    EXPECT_EQ(OptionalModuleError::unsafePath().message(), "Каталог установки не прошёл проверку безопасности.");
}

TEST(OptionalModuleFilesTest, PathsThatAreRelativeDottedOrLinkedAreRefusedByEveryOperation) {
    TestFolder folder;
    fs::create_directory(folder / "real");
    TestFolder::write(folder / "real" / "file", "data");
    fs::create_directory_symlink(folder / "real", folder / "linkdir");
    fs::create_symlink(folder / "real" / "file", folder / "real" / "linkfile");

    // The dotted paths resolve to a real file yet are refused as written. linkdir/missing/deeper
    // is refused because a link sits above the missing part, and linkdir alone because its last
    // component is a link.
    const fs::path unsafe[] = {
        "relative/file",
        folder / "real" / ".." / "real" / "file",
        folder / "." / "real" / "file",
        folder / "linkdir" / "file",
        folder / "linkdir" / "missing" / "deeper",
        folder / "real" / "linkfile",
        folder / "linkdir",
    };
    for (const auto& path : unsafe) {
        EXPECT_TRUE(isUnsafePath([&] { OptionalModuleFiles::assertNoLinks(path); })) << path;
        EXPECT_TRUE(isUnsafePath([&] { OptionalModuleFiles::prepareDirectory(path); })) << path;
        EXPECT_TRUE(isUnsafePath([&] { OptionalModuleFiles::writePrivate("x", path); })) << path;
        EXPECT_TRUE(isUnsafePath([&] { OptionalModuleFiles::privateData(path, 100); })) << path;
    }
    // The real file behind the link is unchanged, so no refused writePrivate reached it.
    EXPECT_EQ(TestFolder::read(folder / "real" / "file"), "data");
    // A missing tail cannot be a link yet; the root alone passes.
    EXPECT_NO_THROW(OptionalModuleFiles::assertNoLinks(folder / "missing" / "deeper" / "file"));
    EXPECT_NO_THROW(OptionalModuleFiles::assertNoLinks("/"));
}

TEST(OptionalModuleFilesTest, PrepareDirectoryCreatesNarrowsAndRefusesForeignFolders) {
    TestFolder folder;
    const fs::path fresh = folder / "a" / "b" / "c";
    // Every missing level is created: both the leaf and the topmost new folder "a" come out 0700.
    OptionalModuleFiles::prepareDirectory(fresh);
    EXPECT_EQ(TestFolder::mode(fresh), 0700u);
    EXPECT_EQ(TestFolder::mode(folder / "a"), 0700u);

    const fs::path wide = folder / "wide";
    fs::create_directory(wide);
    ::chmod(wide.c_str(), 0755);
    // An existing folder that is wider than 0700 is narrowed rather than refused.
    OptionalModuleFiles::prepareDirectory(wide);
    EXPECT_EQ(TestFolder::mode(wide), 0700u);

    TestFolder::write(folder / "plain", "x");
    // A regular file in the directory's place makes prepareDirectory throw.
    EXPECT_ANY_THROW(OptionalModuleFiles::prepareDirectory(folder / "plain"));

    if (!canChangeOwners()) GTEST_SKIP() << "needs root to give a folder away";
    const fs::path foreign = folder / "foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0755);
    ASSERT_EQ(::chown(foreign.c_str(), otherUserID, otherUserID), 0);
    EXPECT_TRUE(isUnsafePath([&] { OptionalModuleFiles::prepareDirectory(foreign); }));
    // The mode stays 0755, so a folder owned by someone else is refused before any chmod.
    EXPECT_EQ(TestFolder::mode(foreign), 0755u);
}

TEST(OptionalModuleFilesTest, WritePrivateReplacesAWideFileWithAnOwnerOnlyOne) {
    TestFolder folder;
    const fs::path target = folder / "receipt.json";
    TestFolder::write(target, "old content that is longer", 0644);
    ::umask(022);
    OptionalModuleFiles::writePrivate("new", target);
    EXPECT_EQ(TestFolder::read(target), "new");
    EXPECT_EQ(TestFolder::mode(target), 0600u);
    // Only the target remains, so the temporary used for the replacement is gone.
    EXPECT_EQ(TestFolder::names(folder.path()), std::vector<std::string>{"receipt.json"});

    // Empty content still produces a file that reads back empty.
    OptionalModuleFiles::writePrivate("", folder / "empty");
    EXPECT_EQ(TestFolder::read(folder / "empty"), "");
}

TEST(OptionalModuleFilesTest, WriteIntoAMissingFolderFailsAndAFolderTargetIsKept) {
    TestFolder folder;
    EXPECT_TRUE(isUnsafePath([&] { OptionalModuleFiles::writePrivate("x", folder / "missing" / "file"); }));
    fs::create_directory(folder / "dir");
    TestFolder::write(folder / "dir" / "inner", "keep");
    EXPECT_TRUE(isUnsafePath([&] { OptionalModuleFiles::writePrivate("x", folder / "dir"); }));
    EXPECT_EQ(TestFolder::read(folder / "dir" / "inner"), "keep");
    // Neither refusal left a file or a temporary behind in the folder.
    EXPECT_EQ(TestFolder::names(folder.path()), std::vector<std::string>{"dir"});
}

TEST(OptionalModuleFilesTest, ATargetTurnedIntoALinkBeforeTheRenameIsNotFollowed) {
    TestFolder folder;
    const fs::path target = folder / "target";
    const fs::path elsewhere = folder / "elsewhere";
    TestFolder::write(target, "old");
    TestFolder::write(elsewhere, "untouched");
    AtomicFileWriter::Options options;
    // What writePrivate checks right before its rename, with the swap done just before.
    options.beforeRename = [&] {
        fs::remove(target);
        fs::create_symlink(elsewhere, target);
        OptionalModuleFiles::assertNoLinks(target);
    };
    // Passing the ".receipt-test" temporary name lets the final listing show that no temporary
    // survived the refusal.
    EXPECT_TRUE(isUnsafePath([&] { AtomicFileWriter::write("new", target, ".receipt-test", options); }));
    EXPECT_TRUE(fs::is_symlink(target));
    // The link is left in place and its target untouched, so the rename never followed the link.
    EXPECT_EQ(TestFolder::read(elsewhere), "untouched");
    EXPECT_EQ(TestFolder::names(folder.path()), (std::vector<std::string>{"elsewhere", "target"}));
}

TEST(OptionalModuleFilesTest, AnExistingTemporaryNameIsNeverReused) {
    TestFolder folder;
    TestFolder::write(folder / ".tmp", "someone else's");
    // The temporary name already exists, so write throws Failure instead of overwriting or
    // removing it, and no target is created.
    EXPECT_THROW(AtomicFileWriter::write("new", folder / "target", ".tmp", {}), AtomicFileWriter::Failure);
    EXPECT_EQ(TestFolder::read(folder / ".tmp"), "someone else's");
    EXPECT_FALSE(fs::exists(folder / "target"));
}

TEST(OptionalModuleFilesTest, AWriteThatRunsOutOfSpaceKeepsTheOldFileAndLeavesNoTemporary) {
    TestFolder folder;
    const fs::path target = folder / "target";
    TestFolder::write(target, "old");
    // The file-size limit stands in for a full disk; it is set in a child so that the
    // test process keeps its own limits.
    const int code = runInChild([&] {
        // With SIGXFSZ ignored, writing past the limit fails with EFBIG instead of killing the
        // child.
        std::signal(SIGXFSZ, SIG_IGN);
        // A 16-byte limit is far below the 4096 bytes about to be written.
        struct rlimit limit {16, 16};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        try {
            // The child's codes are 0 for a file_too_large filesystem_error, 1 when nothing threw,
            // 2 when the limit could not be set, 3 for an OptionalModuleError, and 4 for any other
            // filesystem error.
            OptionalModuleFiles::writePrivate(std::string(4096, 'n'), target);
        } catch (const OptionalModuleError&) {
            return 3;
        } catch (const fs::filesystem_error& e) {
            return e.code() == std::errc::file_too_large ? 0 : 4;
        }
        return 1;
    });
    EXPECT_EQ(code, 0);
    // The old content survives the failed write, and the listing shows no temporary left beside
    // it.
    EXPECT_EQ(TestFolder::read(target), "old");
    EXPECT_EQ(TestFolder::names(folder.path()), std::vector<std::string>{"target"});
}

TEST(OptionalModuleFilesTest, PrivateDataAcceptsOnlyOwnerOnlyRegularFilesWithinTheLimit) {
    TestFolder folder;
    TestFolder::write(folder / "exact", "12345");
    // A read-only 0400 file is still owner-only and is accepted.
    TestFolder::write(folder / "readonly", "12345", 0400);
    TestFolder::write(folder / "empty", "");
    // A limit equal to the size, 5 for "12345", is accepted; the same file with limit 4 is refused
    // below.
    EXPECT_EQ(OptionalModuleFiles::privateData(folder / "exact", 5), "12345");
    EXPECT_EQ(OptionalModuleFiles::privateData(folder / "readonly", 5), "12345");
    EXPECT_EQ(OptionalModuleFiles::privateData(folder / "empty", 5), "");

    TestFolder::write(folder / "group", "1", 0640);
    TestFolder::write(folder / "other", "1", 0604);
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    fs::create_directory(folder / "dir");
    ::chmod((folder / "dir").c_str(), 0700);
    fs::create_symlink(folder / "exact", folder / "link");
    const std::pair<fs::path, std::int64_t> refused[] = {
        {folder / "exact", 4}, {folder / "group", 5}, {folder / "other", 5}, {folder / "fifo", 5},
        {folder / "dir", 5},   {folder / "link", 5},  {folder / "missing", 5},
    };
    // The FIFO case would block forever on an ordinary open; it must fail at once.
    for (const auto& [path, limit] : refused) {
        EXPECT_TRUE(isUnsafePath([&] { OptionalModuleFiles::privateData(path, limit); })) << path;
    }

    if (!canChangeOwners()) GTEST_SKIP() << "needs root to give a file away";
    TestFolder::write(folder / "foreign", "1");
    ASSERT_EQ(::chown((folder / "foreign").c_str(), otherUserID, otherUserID), 0);
    EXPECT_TRUE(isUnsafePath([&] { OptionalModuleFiles::privateData(folder / "foreign", 5); }));
}

TEST(OptionalModuleFilesTest, AnotherUserCannotReadTheCallersPrivateFile) {
    if (!canChangeOwners()) GTEST_SKIP() << "needs root to take another identity";
    TestFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    TestFolder::write(folder / "mine", "secret", 0600);
    ::chmod((folder / "mine").c_str(), 0604);  // readable by others, but not the reader's own
    const int code = runAsOtherUser([&] {
        // Runs under another identity. It returns 0 when privateData refuses the file as
        // unsafePath.
        return isUnsafePath([&] { OptionalModuleFiles::privateData(folder / "mine", 100); }) ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

TEST(OptionalModuleFilesTest, HashMatchesTheReferenceToolAndHonoursCancellation) {
    TestFolder folder;
    TestFolder::write(folder / "empty", "");
    // Expects the SHA-256 of zero bytes.
    EXPECT_EQ(OptionalModuleFiles::hash(folder / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Several chunks with a ragged end, bytes that are not text.
    std::string big(3 * SHA256::fileChunkBytes + 12345, '\0');
    // (i * 7919) >> 3, truncated to a char, gives varied bytes that include zeros and non-text
    // values.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    TestFolder::write(folder / "big", big);
    const std::string ours = OptionalModuleFiles::hash(folder / "big");
    EXPECT_EQ(ours, SHA256::hexDigest(big));

    std::string reference;
    // With -r, openssl prints the digest first, so its first 64 characters are the hex digest. If
    // the pipe cannot be opened or prints nothing, reference stays empty and the comparison fails.
    const std::string command = "openssl dgst -sha256 -r '" + (folder / "big").string() + "'";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[256] = {};
        if (std::fgets(line, sizeof line, pipe)) reference.assign(line, 64);
        ::pclose(pipe);
    }
    EXPECT_EQ(ours, reference);

    // One caller's buffer, of a size that divides nothing, carries file after file: nothing of
    // a longer file read before may reach a shorter one's digest.
    std::vector<char> buffer(4096 + 7);
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{{"big", big}, {"empty", ""}}) {
        FileDescriptor file(::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file);
        EXPECT_EQ(SHA256::hashDescriptor(file.get(), folder / name, buffer), SHA256::hexDigest(bytes)) << name;
    }
    TestFolder::write(folder / "short", big.substr(0, 100));
    FileDescriptor file(::open((folder / "short").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(SHA256::hashDescriptor(file.get(), folder / "short", buffer), SHA256::hexDigest(big.substr(0, 100)));

    std::stop_source stop;
    // The stop is requested before hashing starts, so hash must throw CancellationError rather
    // than return a digest.
    stop.request_stop();
    EXPECT_THROW(OptionalModuleFiles::hash(folder / "big", stop.get_token()), CancellationError);
    // Hashing does not examine the path: it follows links, and a missing file is the platform's error.
    fs::create_symlink(folder / "big", folder / "link");
    EXPECT_EQ(OptionalModuleFiles::hash(folder / "link"), ours);
    // A missing file surfaces as fs::filesystem_error, not as an OptionalModuleError.
    EXPECT_THROW(OptionalModuleFiles::hash(folder / "missing"), fs::filesystem_error);
}

TEST(BoundedFileReaderTest, ReportsWhyAFileIsRefused) {
    TestFolder folder;
    TestFolder::write(folder / "ok", "abc");
    TestFolder::write(folder / "wide", "abc", 0644);
    TestFolder::write(folder / "empty", "");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    fs::create_symlink(folder / "ok", folder / "link");
    using F = BoundedFileReader::Failure;
    BoundedFileReader::Rules rules;
    // A limit of 3 bytes with a minimum of 1 makes "abc" the only file that fits. "empty" is
    // refused as too small, whatever its mode.
    rules.maximumBytes = 3;
    rules.minimumBytes = 1;
    const std::pair<const char*, F> cases[] = {
        {"wide", F::wrongMode}, {"empty", F::tooSmall},   {"fifo", F::notRegularFile},
        {"link", F::link},      {"missing", F::missing},
    };
    for (const auto& [name, failure] : cases) {
        auto result = BoundedFileReader::read(folder / name, rules);
        ASSERT_TRUE(result.failure) << name;
        EXPECT_EQ(*result.failure, failure) << name;
    }
    auto ok = BoundedFileReader::read(folder / "ok", rules);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok.bytes, "abc");
    rules.maximumBytes = 2;
    // Lowering the maximum to 2 makes the same 3-byte file too large.
    EXPECT_EQ(BoundedFileReader::read(folder / "ok", rules).failure, F::tooLarge);
    rules.maximumBytes = 3;
    rules.exactMode = 0400;
    // Requiring exactly 0400 refuses "ok", so the reason becomes wrongMode even though the file
    // passed before.
    EXPECT_EQ(BoundedFileReader::read(folder / "ok", rules).failure, F::wrongMode);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "12345", 5), 5);
    ::close(fds[1]);
    // Five bytes sit in the pipe, and a limit of 4 must yield a false result rather than the first
    // four bytes.
    EXPECT_FALSE(BoundedFileReader::readUpTo(fds[0], 4));
    ::close(fds[0]);
}
