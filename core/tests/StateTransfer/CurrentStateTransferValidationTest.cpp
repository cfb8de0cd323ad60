/*
 * Checks the rules the state-transfer validator applies to incoming documents and folders, using
 * real files in throwaway folders. Each test passes a document text, a file or a folder tree to
 * validateDocument, validate or validateDirectory. It then compares the thrown message with the
 * expected rule text through ruleBroken, where an empty string means the call passed. Content
 * rules are checked on text alone. The file tests also cover owner, permission bits, file kind,
 * links and size, and the visual-folder tests cover the directory walk with its depth, entry count
 * and total size bounds. Sparse files stand in for large media, so size limits are reached without
 * writing the bytes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "ForkedChild.h"
#include "StateTransfer/CurrentStateTransferValidation.h"
#include "TestFolder.h"

using namespace stagora;
namespace fs = std::filesystem;
namespace V = stagora::CurrentStateTransferValidation;

namespace {

// The rule text a call breaks; empty when it passes. File-layer failures are reported
// apart, so that a test cannot mistake one for a rule.
template <typename Call>
std::string ruleBroken(Call&& call) {
    // The validator's own error is caught first. Any other exception, such as a file that cannot
    // be opened, gets the "file layer: " prefix, so it can never equal a rule text and a test
    // expecting a rule fails visibly.
    try {
        call();
        return "";
    } catch (const CurrentStateTransferValidationError& error) {
        return error.message();
    } catch (const std::exception& error) {
        return std::string("file layer: ") + error.what();
    }
}

// Makes a file whose reported size is size bytes without writing them: ftruncate extends the file,
// and the added bytes read back as zeros. A failed assertion here ends only this helper, and the
// calling test carries on with the failure recorded.
void sparseFile(const fs::path& path, off_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// The smallest shows.json text the tests treat as current; the visual-folder cases build on it.
const char* const validShows = R"({"version":4,"projects":{},"songs":{}})";

// Wraps count copies of entry in a version 1 drafts container, joined by commas: drafts(2, "E")
// gives {"version":1,"drafts":[E,E]}, and count 0 gives an empty list.
std::string drafts(int count, const std::string& entry) {
    std::string list;
    for (int i = 0; i < count; ++i) list += (i ? "," : "") + entry;
    return R"({"version":1,"drafts":[)" + list + "]}";
}

}  // namespace

// Content rules by file name: the version must equal the current number and the key set must be
// exactly the expected one. Parse-level problems get the invalid-JSON message instead of the
// format message: a top-level array, truncated text, a repeated key, bytes that are not valid
// UTF-8, or empty text.
TEST(CurrentStateTransferValidationTest, DocumentRules) {
    const std::string settingsFormat = "Unsupported settings.json format: requires current version 6.";
    const std::string draftsText = "Drafts require the current container v1 and drafts v2.";
    const std::string cuesText = "Unsupported current Cues configuration.";
    // A draft entry with exactly the keys draft and updatedAtMs, whose inner draft has version 2;
    // the limit cases repeat it.
    const std::string goodDraft = R"({"draft":{"version":2,"lines":[]},"updatedAtMs":1700000000000})";
    struct Case {
        std::string filename;
        std::string document;
        std::string broken;  // empty: passes
    };
    // Here 6.0 passes like 6, so the version is compared as a number, while true and "6" fail. The
    // drafts list holds at most 64 entries: 64 pass and 65 fail. Draft version 2.0 and a
    // fractional updatedAtMs pass, but a string time stamp does not. A cues document carries no
    // version key, and its cueFolder may be null or any string, even an empty one. A file name
    // outside the known set gets its own message.
    const Case cases[] = {
        {"settings.json", R"({"version":6,"settings":{},"connectionAccess":{"a":1},"karaokeAccess":{}})", ""},
        {"settings.json", R"({"version":6.0,"settings":{},"connectionAccess":{},"karaokeAccess":{}})", ""},
        {"settings.json", R"({"version":5,"settings":{},"connectionAccess":{},"karaokeAccess":{}})", settingsFormat},
        {"settings.json", R"({"version":6,"settings":{},"connectionAccess":{},"karaokeAccess":{},"x":1})", settingsFormat},
        {"settings.json", R"({"version":6,"settings":[],"connectionAccess":{},"karaokeAccess":{}})", settingsFormat},
        {"settings.json", R"({"version":6,"connectionAccess":{},"karaokeAccess":{}})", settingsFormat},
        {"settings.json", R"({"version":true,"settings":{},"connectionAccess":{},"karaokeAccess":{}})", settingsFormat},
        {"settings.json", R"({"version":"6","settings":{},"connectionAccess":{},"karaokeAccess":{}})", settingsFormat},
        {"settings.json", R"([{"version":6}])", "Invalid JSON document: settings.json."},
        {"settings.json", R"({"version":6,)", "Invalid JSON document: settings.json."},
        {"settings.json", R"({"version":6,"version":6,"settings":{},"connectionAccess":{},"karaokeAccess":{}})",
         "Invalid JSON document: settings.json."},
        {"settings.json", "{\"version\":6,\"settings\":{\"n\":\"\xff\"},\"connectionAccess\":{},\"karaokeAccess\":{}}",
         "Invalid JSON document: settings.json."},
        {"settings.json", "", "Invalid JSON document: settings.json."},
        {"setlists.json", R"({"version":3,"projects":{}})", ""},
        {"setlists.json", R"({"version":2,"projects":{}})", "Unsupported setlists.json format: requires current version 3."},
        {"midi-config.json", R"({"version":2,"config":{}})", ""},
        {"midi-config.json", R"({"version":2,"config":null})",
         "Unsupported midi-config.json format: requires current version 2."},
        {"shows.json", validShows, ""},
        {"shows.json", R"({"version":4,"projects":{}})", "Unsupported shows.json format: requires current version 4."},
        {"cues.json", R"({"cueFolder":null})", ""},
        {"cues.json", R"({"cueFolder":""})", ""},
        {"cues.json", R"({"cueFolder":"/Users/me/Cues"})", ""},
        {"cues.json", R"({"cueFolder":3})", cuesText},
        {"cues.json", R"({"cueFolder":null,"version":1})", cuesText},
        {"cues.json", R"({})", cuesText},
        {"manual-lyrics-sync-drafts.json", R"({"version":1,"drafts":[]})", ""},
        {"manual-lyrics-sync-drafts.json", drafts(64, goodDraft), ""},
        {"manual-lyrics-sync-drafts.json", drafts(65, goodDraft), draftsText},
        {"manual-lyrics-sync-drafts.json", drafts(1, R"({"draft":{"version":1},"updatedAtMs":1})"), draftsText},
        {"manual-lyrics-sync-drafts.json", drafts(1, R"({"draft":{"version":2},"updatedAtMs":1,"x":0})"), draftsText},
        {"manual-lyrics-sync-drafts.json", drafts(1, R"({"draft":[],"updatedAtMs":1})"), draftsText},
        {"manual-lyrics-sync-drafts.json", drafts(1, R"({"draft":{"version":2},"updatedAtMs":"1"})"), draftsText},
        // A boolean is no time stamp.
        {"manual-lyrics-sync-drafts.json", drafts(1, R"({"draft":{"version":2},"updatedAtMs":true})"), draftsText},
        {"manual-lyrics-sync-drafts.json", drafts(1, R"({"draft":{"version":2.0},"updatedAtMs":1.5})"), ""},
        {"manual-lyrics-sync-drafts.json", R"({"version":1,"drafts":{}})", draftsText},
        {"manual-lyrics-sync-drafts.json", R"({"version":1})", draftsText},
        {"manual-lyrics-sync-drafts.json", R"({"version":2,"drafts":[]})",
         "Unsupported manual-lyrics-sync-drafts.json format: requires current version 1."},
        {"manual-lyrics-sync-drafts.json", R"({"version":1,"drafts":[],"more":1})",
         "Unsupported manual-lyrics-sync-drafts.json format: requires current version 1."},
        {"notes.json", R"({"version":1})", "Unsupported transferred document."},
    };
    // Only the first 120 characters of the document label a failing case, which keeps the long
    // drafts texts readable.
    for (const auto& c : cases) {
        EXPECT_EQ(ruleBroken([&] { V::validateDocument(c.document, c.filename); }), c.broken)
            << c.filename << ": " << c.document.substr(0, 120);
    }
}

// Checks what validate demands of a single document file: its owner and mode, its kind, links
// anywhere in its path and its size, and what validate returns when all of these pass.
TEST(CurrentStateTransferValidationTest, DocumentFilesMustBeOwnedPrivateAndBounded) {
    TestFolder folder;
    const std::string settings = R"({"version":6,"settings":{},"connectionAccess":{},"karaokeAccess":{}})";
    const std::string ownership = "Transferred data must belong to the current user and reject external writes.";
    fs::path file = folder / "settings.json";

    // Read and owner-write bits pass in any mix. A group write bit (0664) or an others write bit
    // (0646) breaks the ownership rule. Each round rewrites the same file with the next mode.
    for (auto [mode, broken] : {std::pair<mode_t, std::string>{0644, ""}, {0400, ""}, {0600, ""}, {0664, ownership},
                                {0646, ownership}}) {
        TestFolder::write(file, settings, mode);
        EXPECT_EQ(ruleBroken([&] { V::validate(file, "settings.json"); }), broken) << std::oct << mode;
    }

    TestFolder::write(file, settings, 0600);
    // For a single file, validate returns one stamp under the empty relative path, holding the
    // inode and byte count that lstat sees for that file.
    auto stamps = V::validate(file, "settings.json");
    ASSERT_EQ(stamps.size(), 1u);
    struct stat status {};
    ASSERT_EQ(::lstat(file.c_str(), &status), 0);
    EXPECT_EQ(stamps[""].inode, status.st_ino);
    EXPECT_EQ(stamps[""].bytes, settings.size());

    // Runs only where the process may hand a file to another user. The mode stays 0600, so the
    // foreign owner alone breaks the rule.
    if (canChangeOwners()) {
        ASSERT_EQ(::chown(file.c_str(), otherUserID, otherUserID), 0);
        EXPECT_EQ(ruleBroken([&] { V::validate(file, "settings.json"); }), ownership);
    }

    // A directory under a document's name is refused as not being a regular file.
    fs::create_directory(folder / "cues.json");
    EXPECT_EQ(ruleBroken([&] { V::validate(folder / "cues.json", "cues.json"); }), "Source must be a regular JSON file.");

    // A FIFO gets the separate file-kind message, not the regular-file message the directory got.
    ASSERT_EQ(::mkfifo((folder / "setlists.json").c_str(), 0600), 0);
    EXPECT_EQ(ruleBroken([&] { V::validate(folder / "setlists.json", "setlists.json"); }),
              "Source must contain only regular files and directories.");

    // A link is refused even when it points at a valid document, and so is a link above it.
    TestFolder::write(folder / "real.json", R"({"version":2,"config":{}})");
    fs::create_symlink(folder / "real.json", folder / "midi-config.json");
    EXPECT_EQ(ruleBroken([&] { V::validate(folder / "midi-config.json", "midi-config.json"); }),
              "Symbolic links are not accepted in transferred data.");
    fs::create_directory(folder / "data");
    TestFolder::write(folder / "data" / "midi-config.json", R"({"version":2,"config":{}})");
    fs::create_directory_symlink(folder / "data", folder / "linked");
    EXPECT_EQ(ruleBroken([&] { V::validate(folder / "linked" / "midi-config.json", "midi-config.json"); }),
              "Symbolic links are not accepted in transferred data.");
    // The same document reached through the real directory passes, so the refusal above comes from
    // the directory link in the path, not from the file.
    EXPECT_EQ(ruleBroken([&] { V::validate(folder / "data" / "midi-config.json", "midi-config.json"); }), "");

    // Sizes are judged before anything is read: exactly the limit passes the size rule
    // (and then fails as JSON), one byte more is too large.
    sparseFile(folder / "big.json", V::maximumDocumentBytes);
    // The sparse file's bytes are all zeros, so parsing fails; the invalid-JSON message shows that
    // the size rule let the file through.
    EXPECT_EQ(ruleBroken([&] { V::validate(folder / "big.json", "settings.json"); }),
              "Invalid JSON document: settings.json.");
    // One byte more makes the size message replace the JSON message, so the size is judged first.
    sparseFile(folder / "big.json", V::maximumDocumentBytes + 1);
    EXPECT_EQ(ruleBroken([&] { V::validate(folder / "big.json", "settings.json"); }), "Source file is too large.");

    // A missing document is a failure of the file layer, not a rule.
    EXPECT_EQ(ruleBroken([&] { V::validate(folder / "none.json", "settings.json"); }).rfind("file layer", 0), 0u);
}

// Walks a visual folder. shows.json must sit at its top level and be current. Every entry, hidden
// ones included, must belong to the user, be closed to writes by others, and be a regular file or
// directory. Limits hold on file size, total size, nesting depth and entry count.
TEST(CurrentStateTransferValidationTest, VisualFolderRules) {
    // The visual folder's name serves both as the folder created on disk and as the relative name
    // passed to validate.
    const std::string name(V::visualFolderName);
    struct Case {
        const char* description;
        std::function<void(const fs::path&)> build;  // given the visual folder, which exists
        std::string broken;
    };
    const Case cases[] = {
        {"shows and images", [](const fs::path& v) {
             // Nested image folders, binary content and a hidden non-JSON file all pass, since
             // only shows.json is parsed.
             TestFolder::write(v / "shows.json", validShows);
             fs::create_directories(v / "images" / "deep");
             TestFolder::write(v / "images" / "deep" / "a.png", "\x89PNG garbage");
             TestFolder::write(v / ".hidden", "not json");
         }, ""},
        {"no shows document", [](const fs::path& v) { TestFolder::write(v / "a.png", "x"); },
         "Visual data requires a current shows.json document."},
        {"shows document only in a subfolder", [](const fs::path& v) {
             // A shows.json below the top level does not count.
             fs::create_directory(v / "sub");
             TestFolder::write(v / "sub" / "shows.json", validShows);
         }, "Visual data requires a current shows.json document."},
        {"shows document of another version", [](const fs::path& v) {
             TestFolder::write(v / "shows.json", R"({"version":3,"projects":{},"songs":{}})");
         }, "Unsupported shows.json format: requires current version 4."},
        {"hidden file open to writes by others", [](const fs::path& v) {
             TestFolder::write(v / "shows.json", validShows);
             // A hidden file still gets the ownership check, and mode 0666 lets others write.
             TestFolder::write(v / ".cache", "x", 0666);
         }, "Transferred data must belong to the current user and reject external writes."},
        {"link inside", [](const fs::path& v) {
             TestFolder::write(v / "shows.json", validShows);
             // Even a relative link to a valid document inside the folder is refused.
             fs::create_symlink("shows.json", v / "alias.json");
         }, "Symbolic links are not accepted in transferred data."},
        {"FIFO inside", [](const fs::path& v) {
             TestFolder::write(v / "shows.json", validShows);
             ::mkfifo((v / "pipe").c_str(), 0600);
         }, "Source must contain only regular files and directories."},
        {"file of exactly 100 MiB is not read", [](const fs::path& v) {
             TestFolder::write(v / "shows.json", validShows);
             // Exactly the per-file limit passes, and the sparse file is never read as content.
             sparseFile(v / "video.mp4", V::maximumVisualFileBytes);
         }, ""},
        {"file above 100 MiB", [](const fs::path& v) {
             TestFolder::write(v / "shows.json", validShows);
             sparseFile(v / "video.mp4", V::maximumVisualFileBytes + 1);
         }, "Source file is too large."},
        {"more than 2 GiB in all", [](const fs::path& v) {
             TestFolder::write(v / "shows.json", validShows);
             // Twenty-one files at the per-file limit: with the 100 MiB the case names give, that
             // is 2,100 MiB, above the 2,048 MiB of 2 GiB, while twenty would stay under at 2,000
             // MiB.
             for (int i = 0; i < 21; ++i) sparseFile(v / ("v" + std::to_string(i)), V::maximumVisualFileBytes);
         }, "Visual data exceeds the 2 GiB transfer limit."},
        {"16 levels deep", [](const fs::path& v) {
             TestFolder::write(v / "shows.json", validShows);
             fs::path p = v;
             // Sixteen nested directories below the visual folder are allowed; the next case adds
             // a seventeenth.
             for (int i = 0; i < 16; ++i) p /= "d";
             fs::create_directories(p);
         }, ""},
        {"17 levels deep", [](const fs::path& v) {
             TestFolder::write(v / "shows.json", validShows);
             fs::path p = v;
             for (int i = 0; i < 17; ++i) p /= "d";
             fs::create_directories(p);
         }, "Visual data directory exceeds transfer bounds."},
        {"16,383 entries besides itself", [](const fs::path& v) {
             TestFolder::write(v / "shows.json", validShows);
             // Files 1 to 16,382 plus shows.json give 16,383 entries below the visual folder, the
             // most allowed.
             for (int i = 1; i < 16'383; ++i) ::close(::creat((v / std::to_string(i)).c_str(), 0600));
         }, ""},
        {"16,384 entries besides itself", [](const fs::path& v) {
             TestFolder::write(v / "shows.json", validShows);
             // Files 1 to 16,383 plus shows.json make 16,384 entries, one past the bound.
             for (int i = 1; i < 16'384; ++i) ::close(::creat((v / std::to_string(i)).c_str(), 0600));
         }, "Visual data directory exceeds transfer bounds."},
    };
    for (const auto& c : cases) {
        // Each case gets its own TestFolder, so files left by one case cannot count toward another
        // case's limits.
        TestFolder folder;
        fs::path visual = folder / name;
        fs::create_directory(visual);
        c.build(visual);
        EXPECT_EQ(ruleBroken([&] { V::validate(visual, name); }), c.broken) << c.description;
    }

    TestFolder folder;
    TestFolder::write(folder / name, validShows);
    // A regular file under the visual folder's name is refused with the directory message, even
    // when it holds valid shows text.
    EXPECT_EQ(ruleBroken([&] { V::validate(folder / name, name); }), "Visual data must be a directory.");
}

// Stamps cover every entry, directories included. They are keyed by the path relative to the
// visual folder, with '/' separators, and the folder itself sits under the empty key. The expected
// list is in sorted order.
TEST(CurrentStateTransferValidationTest, VisualStampsNameEveryEntryByRelativePath) {
    TestFolder folder;
    fs::path visual = folder / std::string(V::visualFolderName);
    fs::create_directories(visual / "songs");
    TestFolder::write(visual / "shows.json", validShows);
    TestFolder::write(visual / "songs" / "a.json", "{}");
    auto stamps = V::validate(visual, V::visualFolderName);
    std::vector<std::string> paths;
    for (const auto& [path, stamp] : stamps) paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<std::string>{"", "shows.json", "songs", "songs/a.json"}));
    // A stamp's size is the file's byte count: "{}" is 2 bytes.
    EXPECT_EQ(stamps["songs/a.json"].bytes, 2u);
}

// validateDirectory refuses, with the canonical-directory message, a path that reaches its
// directory through a link at any level or that names a non-directory. It refuses a group-writable
// directory with the ownership message.
TEST(CurrentStateTransferValidationTest, DataDirectoryMustBeCanonicalAndOwned) {
    TestFolder folder;
    const std::string canonical = "Data directory must be a canonical real directory.";
    fs::create_directories(folder / "data" / "inner");
    // Mode 0700, so the directory starts out passing the ownership rule.
    fs::permissions(folder / "data", fs::perms(0700));
    fs::create_directory_symlink(folder / "data", folder / "link");
    TestFolder::write(folder / "file", "x");

    EXPECT_EQ(ruleBroken([&] { V::validateDirectory(folder / "data"); }), "");
    EXPECT_EQ(ruleBroken([&] { V::validateDirectory(folder / "link"); }), canonical);
    // The link sits above the named directory, and the path is still refused.
    EXPECT_EQ(ruleBroken([&] { V::validateDirectory(folder / "link" / "inner"); }), canonical);
    EXPECT_EQ(ruleBroken([&] { V::validateDirectory(folder / "file"); }), canonical);
    // Adding group bits turns the passing directory into an ownership failure.
    fs::permissions(folder / "data", fs::perms(0770));
    EXPECT_EQ(ruleBroken([&] { V::validateDirectory(folder / "data"); }),
              "Transferred data must belong to the current user and reject external writes.");
}

TEST(CurrentStateTransferValidationTest, DeviceInTheVisualFolderIsRefusedUnopened) {
    TestFolder folder;
    fs::path visual = folder / std::string(V::visualFolderName);
    fs::create_directory(visual);
    TestFolder::write(visual / "shows.json", validShows);
    // The same device as /dev/null; opening it would succeed, so only the kind can refuse it.
    if (::mknod((visual / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
        // An ordinary user may not be allowed to create a character device, so the test is skipped
        // where mknod fails instead of being reported as failing.
        GTEST_SKIP() << "device nodes cannot be made here";
    }
    EXPECT_EQ(ruleBroken([&] { V::validate(visual, V::visualFolderName); }),
              "Source must contain only regular files and directories.");
}
