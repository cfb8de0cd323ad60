#include "Modules/OptionalModuleArchive.h"
#include "Modules/OptionalModuleError.h"

#include <functional>

#include <gtest/gtest.h>

#include "TestFolder.h"
#include "Updates/UpdateFixtures.h"

using namespace stagora;
using stagora::testing::ZipEntry;
using stagora::testing::zipEntry;
namespace fs = std::filesystem;

namespace {

ZipEntry folderEntry(std::string name) {
    ZipEntry entry = zipEntry(std::move(name), "");
    entry.unixMode = 040755;
    return entry;
}

}  // namespace

TEST(OptionalModuleArchiveListTest, ListsNamesInArchiveOrder) {
    TestFolder folder;
    const fs::path archive = folder / "a.zip";
    stagora::testing::writeZip(archive, {folderEntry("App/"), zipEntry("App/b (1).txt", "bb", 8), zipEntry("App/a", "a"),
                                         zipEntry("App/ab/c", "c")});
    EXPECT_EQ(OptionalModuleArchive::list(archive),
              (std::vector<std::string>{"App/", "App/b (1).txt", "App/a", "App/ab/c"}));
}

TEST(OptionalModuleArchiveListTest, RefusesWhatCouldEscapeOrLink) {
    struct Row {
        std::string name;
        std::vector<ZipEntry> entries;
    };
    ZipEntry link = zipEntry("App/link", "/etc");
    link.unixMode = 0120777;
    ZipEntry fifo = zipEntry("App/fifo", "");
    fifo.unixMode = 010644;
    ZipEntry folderWithData = folderEntry("App/data/");
    folderWithData.data = "x";
    ZipEntry fileAsFolder = zipEntry("App/file", "x");
    fileAsFolder.unixMode = 040755;
    ZipEntry encrypted = zipEntry("App/secret", "x");
    encrypted.flags = 1;
    ZipEntry misnamedLocally = zipEntry("App/a", "x");
    misnamedLocally.localName = "App/b";
    const std::vector<Row> rows{
        {"symbolic link", {folderEntry("App/"), link}},
        {"special file", {fifo}},
        {"repeated name", {zipEntry("App/a", "1"), zipEntry("App/a", "2")}},
        {"parent piece", {zipEntry("App/../a", "x")}},
        {"absolute name", {zipEntry("/App/a", "x")}},
        {"unsafe folder name", {folderEntry("App/../")}},
        {"folder with data", {folderWithData}},
        {"file typed as folder", {fileAsFolder}},
        {"encrypted", {encrypted}},
        {"local header disagrees", {misnamedLocally}},
        // Unpacking would stop half-way at the second of these.
        {"file that a later file needs as its folder", {zipEntry("App/a", "x"), zipEntry("App/a/b", "y")}},
        {"file that an earlier folder entry needs", {folderEntry("App/a/"), zipEntry("App/a", "x")}},
    };
    TestFolder folder;
    const fs::path archive = folder / "a.zip";
    for (const auto& row : rows) {
        stagora::testing::writeZip(archive, row.entries);
        try {
            OptionalModuleArchive::list(archive);
            ADD_FAILURE() << row.name << " was listed";
        } catch (const OptionalModuleError& error) {
            EXPECT_EQ(error.value(), OptionalModuleError::Case::invalidArchive) << row.name;
        }
    }
}
