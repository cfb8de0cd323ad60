/*
 * Tests the optional-module catalog in three ways. In the rules test, each case starts from a
 * fresh two-package document, applies one edit, and checks whether reading plus validate() accepts
 * it. The path test calls isSafePath directly. The loading test builds an app bundle in a
 * temporary folder and writes catalog.json under its resources. A missing file must yield an
 * empty, valid catalog. Damaged text, a file over the size limit, or a folder in the file's place
 * must yield an empty catalog marked invalid. accepts() also requires every refusal from
 * validate() to carry the invalidCatalog case.
 */
#include "Modules/OptionalModuleCatalog.h"
#include "Modules/OptionalModuleError.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "Modules/ModuleFixtures.h"
#include "TestFolder.h"

using namespace stagora;
using stagora::testing::fakeSHA;
using stagora::testing::packageJSON;
namespace fs = std::filesystem;

namespace {

// Schema 2 with two fixture packages. The rule cases lean on the first package's files, which
// include "bin/tool" and a later file under the folder "models/a b", and whose first entry is
// executable.
nlohmann::json validCatalog() {
    return {{"schemaVersion", 2},
            {"modules", nlohmann::json::array({packageJSON("vision", "1.0.0"), packageJSON("lyrics-sync", "2.1.0-beta.1")})}};
}

// True when the document reads and validates.
bool accepts(const nlohmann::json& document) {
    // A document that fromJSON cannot read counts as refused, and validate() is never reached.
    auto catalog = OptionalModuleCatalog::fromJSON(document);
    if (!catalog) return false;
    try {
        catalog->validate();
        return true;
    } catch (const OptionalModuleError& error) {
        // Any other error case fails the test here, even though accepts() still returns false for
        // it.
        EXPECT_EQ(error.value(), OptionalModuleError::Case::invalidCatalog);
        return false;
    }
}

}  // namespace

// Each case edits its own copy of validCatalog(), so no edit leaks into the next. The case name is
// printed when the verdict differs from what was expected.
TEST(OptionalModuleCatalogTest, ValidationRules) {
    using Edit = std::function<void(nlohmann::json&)>;
    // Returns a reference so that each edit lands in the document itself rather than in a copy of
    // the package.
    auto first = [](nlohmann::json& c) -> nlohmann::json& { return c["modules"][0]; };
    struct Case {
        const char* name;
        Edit edit;
        bool valid;
    } cases[] = {
        {"as made", [](nlohmann::json&) {}, true},
        {"no modules", [](nlohmann::json& c) { c["modules"] = nlohmann::json::array(); }, true},
        {"schema 1", [](nlohmann::json& c) { c["schemaVersion"] = 1; }, false},
        {"schema 3", [](nlohmann::json& c) { c["schemaVersion"] = 3; }, false},
        {"schema 2.0", [](nlohmann::json& c) { c["schemaVersion"] = 2.0; }, false},
        {"seven packages",
         [](nlohmann::json& c) {
             // Two packages plus five more makes seven entries.
             for (int i = 0; i < 5; ++i) c["modules"].push_back(packageJSON("cues-vst3", "1.0." + std::to_string(i)));
         },
         false},
        {"duplicate id", [](nlohmann::json& c) { c["modules"][1]["id"] = "vision"; }, false},
        {"unknown id", [&](nlohmann::json& c) { first(c)["id"] = "gestures"; }, false},
        {"platform macos", [&](nlohmann::json& c) { first(c)["platform"] = "macos"; }, false},
        {"platform Linux", [&](nlohmann::json& c) { first(c)["platform"] = "Linux"; }, false},
        {"architecture arm64", [&](nlohmann::json& c) { first(c)["architecture"] = "arm64"; }, false},
        {"version empty", [&](nlohmann::json& c) { first(c)["version"] = ""; }, false},
        {"version starts with dot", [&](nlohmann::json& c) { first(c)["version"] = ".1"; }, false},
        {"version 128 characters", [&](nlohmann::json& c) { first(c)["version"] = std::string(128, '7'); }, true},
        {"version 129 characters", [&](nlohmann::json& c) { first(c)["version"] = std::string(129, '7'); }, false},
        {"version with plus", [&](nlohmann::json& c) { first(c)["version"] = "1.0+build"; }, false},
        {"minimum 14.0", [&](nlohmann::json& c) { first(c)["minimumMacOS"] = "14.0"; }, true},
        {"minimum 14.2.1", [&](nlohmann::json& c) { first(c)["minimumMacOS"] = "14.2.1"; }, true},
        {"minimum 14", [&](nlohmann::json& c) { first(c)["minimumMacOS"] = "14"; }, false},
        {"minimum four numbers", [&](nlohmann::json& c) { first(c)["minimumMacOS"] = "1.2.3.4"; }, false},
        {"minimum three digits", [&](nlohmann::json& c) { first(c)["minimumMacOS"] = "100.0"; }, false},
        {"sha upper case", [&](nlohmann::json& c) { first(c)["sha256"] = std::string(64, 'A'); }, false},
        {"sha 63 digits", [&](nlohmann::json& c) { first(c)["sha256"] = std::string(63, 'a'); }, false},
        {"download 0", [&](nlohmann::json& c) { first(c)["downloadBytes"] = 0; }, false},
        {"download 100 GiB", [&](nlohmann::json& c) { first(c)["downloadBytes"] = 107374182400LL; }, true},
        {"download 100 GiB + 1", [&](nlohmann::json& c) { first(c)["downloadBytes"] = 107374182401LL; }, false},
        {"download 1.0", [&](nlohmann::json& c) { first(c)["downloadBytes"] = 1.0; }, false},
        {"download true", [&](nlohmann::json& c) { first(c)["downloadBytes"] = true; }, false},
        {"download \"5\"", [&](nlohmann::json& c) { first(c)["downloadBytes"] = "5"; }, false},
        {"download past int64", [&](nlohmann::json& c) { first(c)["downloadBytes"] = 18446744073709551615ULL; }, false},
        {"sum one short", [&](nlohmann::json& c) { first(c)["installedBytes"] = 16; }, false},
        {"sum one over", [&](nlohmann::json& c) { first(c)["installedBytes"] = 14; }, false},
        {"file of 0 bytes",
         [&](nlohmann::json& c) {
             // The sum cases read as if installedBytes must equal the files' byteSize total: 14
             // and 16 both fail. With the first file zeroed, 5 is the total that the rest still
             // add up to, so a zero-byte file is allowed.
             first(c)["files"][0]["byteSize"] = 0;
             first(c)["installedBytes"] = 5;
         },
         true},
        {"negative file size", [&](nlohmann::json& c) { first(c)["files"][0]["byteSize"] = -1; }, false},
        {"huge file sizes cannot wrap the sum",
         [&](nlohmann::json& c) {
             // Two INT64_MAX sizes would overflow a signed 64-bit sum. The claimed installedBytes
             // is the 100 GiB that the download case accepts, so the refusal must come from the
             // sizes or their total.
             first(c)["files"][0]["byteSize"] = INT64_MAX;
             first(c)["files"][1]["byteSize"] = INT64_MAX;
             first(c)["installedBytes"] = 107374182400LL;
         },
         false},
        {"no files", [&](nlohmann::json& c) { first(c)["files"] = nlohmann::json::array(); }, false},
        {"duplicate path", [&](nlohmann::json& c) { first(c)["files"][1]["path"] = "bin/tool"; }, false},
        // No tree holds a file "bin/tool" and a folder "bin/tool" at once.
        {"a file that another file needs as its folder", [&](nlohmann::json& c) { first(c)["files"][1]["path"] = "bin/tool/x"; },
         false},
        {"the folder's file listed before it", [&](nlohmann::json& c) { first(c)["files"][0]["path"] = "models/a b"; }, false},
        {"a file whose name only begins like another's folder",
         [&](nlohmann::json& c) { first(c)["files"][1]["path"] = "bin/tool.d/x"; }, true},
        {"file sha bad", [&](nlohmann::json& c) { first(c)["files"][1]["sha256"] = "x"; }, false},
        {"executable not boolean", [&](nlohmann::json& c) { first(c)["files"][0]["executable"] = 1; }, false},
        {"missing files key", [&](nlohmann::json& c) { first(c).erase("files"); }, false},
        {"unknown keys ignored",
         [&](nlohmann::json& c) {
             // Keys outside the schema are tolerated both at the top level and inside a package.
             c["note"] = "x";
             first(c)["extra"] = {1, 2};
         },
         true},
    };
    for (const auto& c : cases) {
        nlohmann::json document = validCatalog();
        c.edit(document);
        EXPECT_EQ(accepts(document), c.valid) << c.name;
    }
}

// Passing paths are plain ASCII names of up to 1024 bytes joined by single slashes. Refused are:
// empty paths, absolute paths, a trailing slash, empty, "." or ".." components, names with a
// leading or trailing space, a leading tilde, a UTF-8 accented letter, a backslash, and an
// embedded NUL.
TEST(OptionalModuleCatalogTest, PathRule) {
    struct Case {
        std::string path;
        bool safe;
    } cases[] = {
        {"models/a b/c (1).bin", true},
        {"a_b@c+d-e.f", true},
        {std::string(1024, 'a'), true},
        {std::string(1025, 'a'), false},
        {"", false},
        {"/abs", false},
        {"trailing/", false},
        {"a//b", false},
        {"a/./b", false},
        {"a/../b", false},
        {"..", false},
        {" lead/x", false},
        {"a/trail /x", false},
        {"~/x", false},
        {"caf\xc3\xa9", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
    };
    // The path is streamed into the failure message so that a failing case can be told apart from
    // the rest.
    for (const auto& c : cases) EXPECT_EQ(OptionalModuleCatalog::isSafePath(c.path), c.safe) << c.path;
}

// ApplicationBundle is given the app folder and, for most calls, its resource folder. The catalog
// is expected at OptionalModules/catalog.json under that folder.
TEST(OptionalModuleCatalogTest, LoadingFromTheBundle) {
    TestFolder folder;
    const fs::path resources = folder / "Stagora.app/Contents/Resources";
    const fs::path file = resources / "OptionalModules/catalog.json";
    const ApplicationBundle bundle(folder / "Stagora.app", resources);

    // No resource folder reported, or no file: empty and valid.
    auto noResources = OptionalModuleCatalog::load(ApplicationBundle(folder / "Stagora.app"));
    EXPECT_TRUE(noResources.catalog.modules.empty());
    EXPECT_FALSE(noResources.catalogInvalid);
    auto missing = OptionalModuleCatalog::load(bundle);
    // Comparing with a default-constructed catalog shows that a missing file gives exactly the
    // empty catalog, not merely one with no modules.
    EXPECT_EQ(missing.catalog, OptionalModuleCatalog{});
    EXPECT_FALSE(missing.catalogInvalid);

    fs::create_directories(file.parent_path());
    // Written with mode 0644 and still loaded as valid, so the catalog read does not demand an
    // owner-only file.
    TestFolder::write(file, validCatalog().dump(), 0644);
    auto valid = OptionalModuleCatalog::load(bundle);
    EXPECT_FALSE(valid.catalogInvalid);
    ASSERT_EQ(valid.catalog.modules.size(), 2u);
    EXPECT_EQ(valid.catalog.modules[1].id, OptionalModuleID::lyricsSync);
    EXPECT_EQ(valid.catalog.modules[0].files[0].executable, true);

    // Damaged in any way: empty and invalid, nothing of it used.
    nlohmann::json oneBad = validCatalog();
    oneBad["modules"][1]["platform"] = "macos";
    // The damaged texts are JSON cut off mid-object, a document with one refused platform, a
    // repeated key, and a string holding a byte that is never valid UTF-8. Repeated keys and bad
    // encoding therefore count as damage too.
    for (const std::string& damaged : {std::string("{\"schemaVersion\":2,"), oneBad.dump(),
                                       std::string("{\"schemaVersion\":2,\"schemaVersion\":2,\"modules\":[]}"),
                                       std::string("{\"schemaVersion\":2,\"modules\":[],\"x\":\"\xff\"}")}) {
        TestFolder::write(file, damaged, 0644);
        auto loaded = OptionalModuleCatalog::load(bundle);
        EXPECT_TRUE(loaded.catalogInvalid) << damaged;
        // Even though the first package in the one-bad document is valid, nothing of that document
        // is kept.
        EXPECT_TRUE(loaded.catalog.modules.empty());
    }

    // 64 MiB + 1 byte, sparse: refused from its size without being read.
    fs::remove(file);
    {
        int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Extending the file with ftruncate makes it report a size of maximumFileBytes + 1 without
        // any data being written.
        ASSERT_EQ(::ftruncate(fd, OptionalModuleCatalog::maximumFileBytes + 1), 0);
        ::close(fd);
    }
    auto oversized = OptionalModuleCatalog::load(bundle);
    EXPECT_TRUE(oversized.catalogInvalid);
    EXPECT_TRUE(oversized.catalog.modules.empty());

    // A folder in the file's place is damaged, not missing.
    fs::remove(file);
    // A directory at the catalog path is reported as invalid, unlike the empty valid result that a
    // missing file gives.
    fs::create_directory(file);
    EXPECT_TRUE(OptionalModuleCatalog::load(bundle).catalogInvalid);
}
