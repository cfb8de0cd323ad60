#include <gtest/gtest.h>

#include <cstdlib>

#include "ModuleTestSupport.h"
#include "Modules/OptionalModuleArchive.h"
#include "Modules/OptionalModuleInstallerIO.h"
#include "Platform/CoreLoop.h"
#include "TestFolder.h"
#include "ZipArchiveWriter.h"

using namespace stagora;
using namespace stagora::testing;
namespace fs = std::filesystem;

namespace {

ZipEntry entry(const std::string& name, const std::string& data, std::uint16_t method = 8, std::uint32_t mode = 0100644) {
    ZipEntry result;
    result.name = name;
    result.data = data;
    result.method = method;
    result.unixMode = mode;
    return result;
}

std::string bigText() {
    std::string text;
    for (int i = 0; i < 300'000; ++i) text += static_cast<char>('0' + i % 10);
    return text;
}

}  // namespace

TEST(OptionalModuleArchiveExtractionTest, UnpacksStoredAndDeflatedFilesWithTheirFolders) {
    TestFolder folder;
    const auto archive = folder / "module.zip";
    writeZip(archive, {
                          entry("bin/", "", 0, 040755),
                          entry("bin/tool", "#!/bin/sh\n", 0, 0100755),
                          entry("models/deep/er/weights.bin", bigText(), 8),
                          entry("empty.txt", "", 8),
                      });
    fs::create_directory(folder / "out");
    OptionalModuleArchive::extract(archive, folder / "out");

    EXPECT_EQ(TestFolder::read(folder / "out/bin/tool"), "#!/bin/sh\n");
    EXPECT_EQ(TestFolder::read(folder / "out/models/deep/er/weights.bin"), bigText());
    EXPECT_EQ(TestFolder::read(folder / "out/empty.txt"), "");
    EXPECT_EQ(TestFolder::mode(folder / "out/bin/tool"), 0755u);
    EXPECT_EQ(TestFolder::mode(folder / "out/empty.txt"), 0644u);
}

TEST(OptionalModuleArchiveExtractionTest, FilesOfManyFoldersAndBothMethodsInAnyOrderLandWhereTheyBelong) {
    // One extraction keeps its buffers, its inflater and the last file's folder from entry to
    // entry: folders left and come back to, stored entries between deflated ones, a large entry
    // between small ones, and a file beside the folder it came from must each come out whole.
    TestFolder folder;
    const auto archive = folder / "module.zip";
    const std::vector<ZipEntry> entries{
        entry("a/one.txt", "one one one one", 8),
        entry("b/two.txt", "two", 0),
        entry("a/three.txt", "three three three", 8),
        entry("a/deep/four.bin", bigText(), 8),
        entry("b/", "", 0, 040755),
        entry("top.txt", "top top top top", 8),
        entry("a/five.txt", "", 8),
        entry("a/deep/six.txt", "six six six six", 8),
        entry("a/deep", "a file beside the folder it names", 8),
    };
    writeZip(archive, entries);
    fs::create_directory(folder / "out");
    EXPECT_EQ(outcomeOf([&] { OptionalModuleArchive::extract(archive, folder / "out"); }), "invalidArchive");
    // Up to the clash everything is whole; the clash itself writes nothing.
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
        if (entries[i].name.back() == '/') continue;
        EXPECT_EQ(TestFolder::read(folder / "out" / entries[i].name), entries[i].data) << entries[i].name;
    }
    EXPECT_TRUE(fs::is_directory(folder / "out/a/deep"));
}

TEST(OptionalModuleArchiveExtractionTest, UnpacksWhatTheZipToolWrote) {
    TestFolder folder;
    layOut(folder / "tree", {{"a/b/c.txt", bigText(), {}}, {"top", "top", {}}});
    const auto archive = folder / "tool.zip";
    const std::string command = "cd '" + (folder / "tree").string() + "' && zip -q -r '" + archive.string() + "' .";
    ASSERT_EQ(std::system(command.c_str()), 0);
    fs::create_directory(folder / "out");
    OptionalModuleArchive::extract(archive, folder / "out");
    EXPECT_EQ(TestFolder::read(folder / "out/a/b/c.txt"), bigText());
    EXPECT_EQ(TestFolder::read(folder / "out/top"), "top");
}

TEST(OptionalModuleArchiveExtractionTest, HostileEntriesStopTheUnpackingWithoutHarm) {
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
    };
    ZipEntry shortDeclared = entry("big.bin", bigText());
    shortDeclared.declaredSize = 1000;
    ZipEntry badCRC = entry("data.bin", "payload");
    badCRC.crc = 0x12345678;
    ZipEntry cut = entry("cut.bin", bigText());
    cut.declaredCompressedSize = 10;
    ZipEntry sharing = entry("second.txt", "two", 0);
    sharing.localHeaderOffset = 0;  // the first entry's header
    ZipEntry storedLie = entry("stored.bin", "abc", 0);
    storedLie.declaredSize = 2;
    const std::vector<Case> cases{
        {"inflating past its declared size", {shortDeclared}},
        {"wrong CRC-32", {badCRC}},
        {"deflate stream cut short", {cut}},
        {"stored entry whose sizes differ", {storedLie}},
        {"symbolic link entry", {entry("link", "/etc/passwd", 0, 0120777)}},
        {"device entry", {entry("device", "", 0, 060644)}},
        {"name climbing out", {entry("../outside.txt", "x", 0)}},
        {"absolute name", {entry("/tmp/outside.txt", "x", 0)}},
        {"repeated name", {entry("twice.txt", "one", 0), entry("twice.txt", "two", 0)}},
        {"two entries sharing one local header", {entry("first.txt", "one", 0), sharing}},
        {"encrypted entry", {[] { auto e = entry("secret.txt", "x", 0); e.flags = 1; return e; }()}},
        {"method 12", {entry("bz.txt", "x", 12)}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TestFolder folder;
        const auto archive = folder / "hostile.zip";
        writeZip(archive, testCase.entries);
        fs::create_directory(folder / "out");
        EXPECT_EQ(outcomeOf([&] { OptionalModuleArchive::extract(archive, folder / "out"); }), "invalidArchive");
        // Nothing lands beside the destination.
        EXPECT_EQ(TestFolder::names(folder.path()), (std::vector<std::string>{"hostile.zip", "out"}));
    }
}

TEST(OptionalModuleArchiveExtractionTest, NeverWritesMoreThanTheDeclaredSize) {
    TestFolder folder;
    ZipEntry bomb = entry("bomb.bin", std::string(4 * 1024 * 1024, 'z'));
    bomb.declaredSize = 100;
    writeZip(folder / "bomb.zip", {bomb});
    fs::create_directory(folder / "out");
    EXPECT_EQ(outcomeOf([&] { OptionalModuleArchive::extract(folder / "bomb.zip", folder / "out"); }), "invalidArchive");
    EXPECT_LE(fs::file_size(folder / "out/bomb.bin"), 100u);
}

TEST(OptionalModuleArchiveExtractionTest, LinksPlantedInTheDestinationAreNeverFollowed) {
    struct Case {
        const char* name;
        const char* planted;  // a link at this name in the destination, pointing outside it
        std::vector<ZipEntry> entries;
    };
    const std::vector<Case> cases{
        {"link in place of a folder", "bin", {entry("bin/tool", "new", 0)}},
        {"link in place of a folder entry", "bin", {entry("bin/", "", 0, 040755), entry("bin/tool", "new", 0)}},
        {"link in place of a file", "readme.txt", {entry("readme.txt", "new", 0)}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TestFolder folder;
        fs::create_directory(folder / "outside");
        TestFolder::write(folder / "outside/readme.txt", "old");
        TestFolder::write(folder / "outside/tool", "old");
        fs::create_directory(folder / "out");
        const bool folderLink = std::string(testCase.planted) == "bin";
        fs::create_symlink(folderLink ? folder / "outside" : folder / "outside/readme.txt", folder / "out" / testCase.planted);
        writeZip(folder / "a.zip", testCase.entries);

        EXPECT_EQ(outcomeOf([&] { OptionalModuleArchive::extract(folder / "a.zip", folder / "out"); }), "invalidArchive");
        EXPECT_EQ(TestFolder::names(folder / "outside"), (std::vector<std::string>{"readme.txt", "tool"}));
        EXPECT_EQ(TestFolder::read(folder / "outside/readme.txt"), "old");
        EXPECT_EQ(TestFolder::read(folder / "outside/tool"), "old");
    }
}

TEST(OptionalModuleArchiveExtractionTest, OverwritesNothingAlreadyThere) {
    TestFolder folder;
    fs::create_directory(folder / "out");
    TestFolder::write(folder / "out/readme.txt", "old");
    writeZip(folder / "a.zip", {entry("readme.txt", "new", 0)});
    EXPECT_EQ(outcomeOf([&] { OptionalModuleArchive::extract(folder / "a.zip", folder / "out"); }), "invalidArchive");
    EXPECT_EQ(TestFolder::read(folder / "out/readme.txt"), "old");
}

TEST(OptionalModuleArchiveExtractionTest, ADestinationReachedThroughALinkIsRefused) {
    TestFolder folder;
    fs::create_directory(folder / "real");
    fs::create_directory_symlink(folder / "real", folder / "via");
    writeZip(folder / "a.zip", {entry("readme.txt", "new", 0)});
    EXPECT_EQ(outcomeOf([&] { OptionalModuleArchive::extract(folder / "a.zip", folder / "via"); }), "unsafePath");
    EXPECT_TRUE(fs::is_empty(folder / "real"));
}

TEST(OptionalModuleArchiveExtractionTest, RunsOnThePoolAndStopsWhenCancelled) {
    TestFolder folder;
    writeZip(folder / "a.zip", {entry("one.txt", "1", 0), entry("two.txt", bigText(), 8)});
    fs::create_directory(folder / "out");
    CoreLoop loop(2);
    loop.runUntilComplete(OptionalModuleInstallerIO::extractArchive(loop.blockingPool(), folder / "a.zip", folder / "out"));
    EXPECT_EQ(TestFolder::read(folder / "out/two.txt"), bigText());

    // A stop requested before the work starts ends it at its first check.
    fs::create_directory(folder / "out2");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(outcomeOf([&] { OptionalModuleArchive::extract(folder / "a.zip", folder / "out2", stop.get_token()); }), "cancelled");
    EXPECT_TRUE(fs::is_empty(folder / "out2"));
}
