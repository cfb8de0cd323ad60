#include <gtest/gtest.h>

#include <cstdlib>
#include <stop_token>

#include "ModuleTestSupport.h"
#include "Modules/OptionalModuleArchive.h"
#include "Support/AppLanguage.h"
#include "TestFolder.h"
#include "ZipArchiveWriter.h"

using namespace stagora;
using namespace stagora::testing;
namespace fs = std::filesystem;

namespace {

std::string modelBytes() {
    std::string data;
    for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>('a' + i % 7));
    return data;
}

const std::vector<PackageFile>& moduleFiles() {
    static const std::vector<PackageFile> files{
        {"bin/tool", "#!/bin/sh\necho tool\n", true},
        {"models/a b/c (1).bin", modelBytes(), std::nullopt},
        {"readme.txt", "read me", false},
    };
    return files;
}

ZipEntry fileEntry(const PackageFile& file, std::uint16_t method) {
    ZipEntry entry;
    entry.name = file.path;
    entry.data = file.data;
    entry.method = method;
    entry.unixMode = file.executable.value_or(false) ? 0100755 : 0100644;
    return entry;
}

ZipEntry folderEntry(const std::string& name) {
    ZipEntry entry;
    entry.name = name;
    entry.unixMode = 040755;
    return entry;
}

// The module's archive as a well-behaved tool writes it: folders first, then the files.
std::vector<ZipEntry> moduleEntries(std::uint16_t method = 8, bool folders = true) {
    std::vector<ZipEntry> entries;
    if (folders) {
        for (const char* name : {"bin/", "models/", "models/a b/"}) entries.push_back(folderEntry(name));
    }
    for (const auto& file : moduleFiles()) entries.push_back(fileEntry(file, method));
    return entries;
}

ZipEntry& entryNamed(std::vector<ZipEntry>& entries, const std::string& name) {
    for (auto& entry : entries) {
        if (entry.name == name) return entry;
    }
    throw std::logic_error("no entry " + name);
}

// An end record that points at nothing sensible, to hide in a comment.
std::string falseEndRecord() {
    std::string record;
    putU32(record, 0x06054b50);
    putU16(record, 0);
    putU16(record, 0);
    putU16(record, 1);
    putU16(record, 1);
    putU32(record, 46);
    putU32(record, 0);
    putU16(record, 0);
    return record;
}

struct ArchiveCase {
    const char* name;
    std::function<void(std::vector<ZipEntry>&, ZipOptions&, OptionalModulePackage&)> change;
    const char* expected;
};

}  // namespace

TEST(OptionalModuleArchiveTest, ArchivesAreHeldToThePackage) {
    const std::vector<ArchiveCase> cases{
        {"stored", [](auto& entries, auto&, auto&) { entries = moduleEntries(0); }, "ok"},
        {"deflated", [](auto&, auto&, auto&) {}, "ok"},
        {"without folder entries", [](auto& entries, auto&, auto&) { entries = moduleEntries(8, false); }, "ok"},
        {"without Unix attributes (type 0) for files and folders",
         [](auto& entries, auto&, auto&) {
             for (auto& entry : entries) entry.unixMode = std::nullopt;
         },
         "ok"},
        {"ZIP64 sizes in an 0x0001 field", [](auto& entries, auto&, auto&) { entryNamed(entries, "readme.txt").zip64 = true; }, "ok"},
        {"ZIP64 end record", [](auto&, auto& options, auto&) { options.zip64End = true; }, "ok"},
        {"end signature in a comment that does not reach the end",
         [](auto&, auto& options, auto&) { options.comment = falseEndRecord() + "tail"; }, "ok"},
        {"folder entry with a size of zero but a data descriptor flag",
         [](auto& entries, auto&, auto&) {
             entries[0].flags = 0x0008;
         },
         "ok"},

        {"missing catalog file", [](auto& entries, auto&, auto&) { entries.pop_back(); }, "invalidArchive"},
        {"extra file", [](auto& entries, auto&, auto&) { entries.push_back(fileEntry({"extra.txt", "x", {}}, 0)); }, "invalidArchive"},
        {"repeated file", [](auto& entries, auto&, auto&) { entries.push_back(entries.back()); }, "invalidArchive"},
        {"size that differs from the catalog",
         [](auto&, auto&, auto& package) { package.files[2].byteSize += 1; }, "invalidArchive"},
        {"encrypted entry", [](auto& entries, auto&, auto&) { entryNamed(entries, "readme.txt").flags = 0x0001; }, "invalidArchive"},
        {"method 12", [](auto& entries, auto&, auto&) { entryNamed(entries, "readme.txt").method = 12; }, "invalidArchive"},
        {"symbolic link entry named in the catalog",
         [](auto& entries, auto&, auto&) { entryNamed(entries, "readme.txt").unixMode = 0120777; }, "invalidArchive"},
        {"character device entry", [](auto& entries, auto&, auto&) { entryNamed(entries, "readme.txt").unixMode = 020644; },
         "invalidArchive"},
        {"file entry typed as a folder", [](auto& entries, auto&, auto&) { entryNamed(entries, "readme.txt").unixMode = 040755; },
         "invalidArchive"},
        {"folder entry typed as a regular file", [](auto& entries, auto&, auto&) { entries[0].unixMode = 0100644; },
         "invalidArchive"},
        {"stray folder entry", [](auto& entries, auto&, auto&) { entries.push_back(folderEntry("other/")); }, "invalidArchive"},
        {"folder entry ./", [](auto& entries, auto&, auto&) { entries.push_back(folderEntry("./")); }, "invalidArchive"},
        {"folder entry with a size", [](auto& entries, auto&, auto&) { entries[0].declaredSize = 5; }, "invalidArchive"},
        {"local name differs",
         [](auto& entries, auto&, auto&) { entryNamed(entries, "readme.txt").localName = "readme.txT"; }, "invalidArchive"},
        {"local flags differ", [](auto& entries, auto&, auto&) { entryNamed(entries, "readme.txt").localFlags = 0x0800; },
         "invalidArchive"},
        {"local method differs", [](auto& entries, auto&, auto&) { entryNamed(entries, "readme.txt").localMethod = 0; },
         "invalidArchive"},
        {"data reaching into the central directory",
         [](auto& entries, auto&, auto&) {
             auto& last = entries.back();
             last.declaredCompressedSize = rawDeflate(last.data).size() + 1;
         },
         "invalidArchive"},
        {"lying ZIP64 compressed size",
         [](auto& entries, auto&, auto&) {
             auto& entry = entryNamed(entries, "readme.txt");
             entry.zip64 = true;
             entry.declaredCompressedSize = 1ULL << 40;
         },
         "invalidArchive"},
        {"local header offset past the end",
         [](auto& entries, auto&, auto&) { entryNamed(entries, "readme.txt").localHeaderOffset = 1ULL << 30; }, "invalidArchive"},
        {"false end record closing the comment", [](auto&, auto& options, auto&) { options.comment = falseEndRecord(); },
         "invalidArchive"},
        {"trailing byte", [](auto&, auto& options, auto&) { options.trailing = "x"; }, "invalidArchive"},
        {"ZIP64 without an 0x0001 field",
         [](auto& entries, auto&, auto&) { entryNamed(entries, "readme.txt").zip64WithoutField = true; }, "invalidArchive"},
        {"name that is not UTF-8",
         [](auto& entries, auto&, auto& package) {
             entries.push_back(fileEntry({"bad\xff.txt", "x", {}}, 0));
             package.files.push_back(moduleFile("bad\xff.txt", "x"));
         },
         "invalidArchive"},
        {"name with a NUL byte",
         [](auto& entries, auto&, auto& package) {
             const std::string name("nul\0.txt", 8);
             entries.push_back(fileEntry({name, "x", {}}, 0));
             package.files.push_back(moduleFile(name, "x"));
         },
         "invalidArchive"},
        {"a listed file that another listed file needs as its folder",
         [](auto& entries, auto&, auto& package) {
             entries.push_back(fileEntry({"readme.txt/inner", "x", {}}, 0));
             package.files.push_back(moduleFile("readme.txt/inner", "x"));
         },
         "invalidArchive"},
        {"a listed file named like a folder above other files",
         [](auto& entries, auto&, auto& package) {
             entries.push_back(fileEntry({"models", "x", {}}, 0));
             package.files.push_back(moduleFile("models", "x"));
         },
         "invalidArchive"},
        {"name climbing out of the folder",
         [](auto& entries, auto&, auto& package) {
             entries.push_back(fileEntry({"../escape.txt", "x", {}}, 0));
             package.files.push_back(moduleFile("../escape.txt", "x"));
         },
         "invalidArchive"},
    };

    TestFolder folder;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto entries = moduleEntries();
        ZipOptions options;
        auto package = packageOf(moduleFiles());
        testCase.change(entries, options, package);
        const auto archive = folder / "module.zip";
        writeZip(archive, entries, options);
        EXPECT_EQ(outcomeOf([&] { OptionalModuleArchive::validate(archive, package); }), testCase.expected);
    }
}

TEST(OptionalModuleArchiveTest, TooShortOrMissingFilesAreRefused) {
    TestFolder folder;
    const auto archive = folder / "short.zip";
    const auto package = packageOf(moduleFiles());
    TestFolder::write(archive, "");
    EXPECT_EQ(outcomeOf([&] { OptionalModuleArchive::validate(archive, package); }), "invalidArchive");
    std::string almost = buildZip({}, {});
    almost.pop_back();
    TestFolder::write(archive, almost);
    EXPECT_EQ(outcomeOf([&] { OptionalModuleArchive::validate(archive, package); }), "invalidArchive");
    EXPECT_EQ(outcomeOf([&] { OptionalModuleArchive::validate(folder / "absent.zip", package); }), "filesystem");
}

TEST(OptionalModuleArchiveTest, AnArchiveMadeByTheZipToolPasses) {
    TestFolder folder;
    layOut(folder / "tree", moduleFiles());
    const auto archive = folder / "tool.zip";
    const std::string command = "cd '" + (folder / "tree").string() + "' && zip -q -r '" + archive.string() + "' .";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(outcomeOf([&] { OptionalModuleArchive::validate(archive, packageOf(moduleFiles())); }), "ok");
}

TEST(OptionalModuleArchiveTest, AStopRequestEndsTheWalkWithCancellation) {
    TestFolder folder;
    const auto archive = folder / "module.zip";
    writeZip(archive, moduleEntries());
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(outcomeOf([&] { OptionalModuleArchive::validate(archive, packageOf(moduleFiles()), stop.get_token()); }), "cancelled");
}

TEST(OptionalModuleArchiveTest, InvalidArchiveTextsInBothLanguages) {
    AppLanguage::setCurrent(AppLanguage::en);
    EXPECT_EQ(OptionalModuleError::invalidArchive().message(), "The module archive contains unsupported or unsafe entries.");
    AppLanguage::setCurrent(AppLanguage::ru);
    EXPECT_EQ(OptionalModuleError::invalidArchive().message(), "Архив модуля содержит неподдерживаемые или небезопасные записи.");
}

// The two fixed limits, each met exactly and overstepped by one.
TEST(OptionalModuleArchiveLimitsTest, EntryCountLimit) {
    TestFolder folder;
    for (const std::size_t count : {std::size_t{200'000}, std::size_t{200'001}}) {
        SCOPED_TRACE(count);
        std::vector<ZipEntry> entries;
        OptionalModulePackage package;
        entries.reserve(count);
        package.files.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            ZipEntry entry;
            entry.name = "f/" + std::to_string(i);
            entries.push_back(std::move(entry));
            package.files.push_back(OptionalModuleFile{entries.back().name, std::string(64, '0'), 0, std::nullopt});
        }
        ZipOptions options;
        options.zip64End = true;
        const auto archive = folder / "many.zip";
        writeZip(archive, entries, options);
        EXPECT_EQ(outcomeOf([&] { OptionalModuleArchive::validate(archive, package); }), count == 200'000 ? "ok" : "invalidArchive");
    }
}

TEST(OptionalModuleArchiveLimitsTest, CentralDirectorySizeLimit) {
    TestFolder folder;
    for (const std::uint64_t size : {OptionalModuleArchive::maximumDirectoryBytes, OptionalModuleArchive::maximumDirectoryBytes + 1}) {
        SCOPED_TRACE(size);
        // Records of 46 + 7 name bytes, grown with comments until they add up to `size` exactly.
        std::vector<ZipEntry> entries;
        OptionalModulePackage package;
        std::uint64_t remaining = size;
        for (int i = 0; remaining > 0; ++i) {
            ZipEntry entry;
            entry.name = "c/" + std::to_string(10000 + i);
            const std::uint64_t fixed = 46 + entry.name.size();
            const std::uint64_t comment = std::min<std::uint64_t>(65'535, remaining - fixed);
            // Leave room for at least one more whole record when the rest would be too small.
            const std::uint64_t rest = remaining - fixed - comment;
            const std::uint64_t adjusted = rest > 0 && rest < fixed ? comment - fixed : comment;
            entry.centralComment.assign(adjusted, 'k');
            remaining -= fixed + adjusted;
            package.files.push_back(OptionalModuleFile{entry.name, std::string(64, '0'), 0, std::nullopt});
            entries.push_back(std::move(entry));
        }
        const auto archive = folder / "wide.zip";
        writeZip(archive, entries);
        EXPECT_EQ(outcomeOf([&] { OptionalModuleArchive::validate(archive, package); }),
                  size == OptionalModuleArchive::maximumDirectoryBytes ? "ok" : "invalidArchive");
        fs::remove(archive);
    }
}
