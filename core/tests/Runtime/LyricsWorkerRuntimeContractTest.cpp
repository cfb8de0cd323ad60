#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "Runtime/LyricsWorkerRuntimeContract.h"
#include "Support/StrictJSON.h"
#include "TestFolder.h"

using namespace stagora;
namespace fs = std::filesystem;

namespace {

const std::string nonce = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";

struct ReadinessFolder {
    TestFolder home;
    fs::path folder = home / "LyricsWorker";
    fs::path file = folder / "readiness.json";
    ReadinessFolder() {
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 0700);
    }
    void write(const nlohmann::json& document, mode_t mode = 0600) const { TestFolder::write(file, document.dump(), mode); }
    static nlohmann::json good() { return {{"version", 1}, {"port", 8123}, {"nonce", nonce}, {"pid", 4242}}; }
};

enum class Outcome { accepted, invalidFile, invalidPayload, decodeError };

Outcome load(const ReadinessFolder& f, std::int32_t pid = 4242, const std::string& expected = nonce) {
    try {
        LyricsWorkerRuntimeContract::loadReadiness(f.file, expected, pid);
        return Outcome::accepted;
    } catch (const LyricsWorkerRuntimeContractError& error) {
        return error.kind() == LyricsWorkerRuntimeContractError::Case::invalidFile ? Outcome::invalidFile : Outcome::invalidPayload;
    } catch (const StrictJSON::ParseError&) {
        return Outcome::decodeError;
    }
}

}  // namespace

TEST(LyricsWorkerRuntimeContractTest, AGoodDocumentIsReadAndExtraMembersAreIgnored) {
    ReadinessFolder f;
    auto document = ReadinessFolder::good();
    document["startedAt"] = 17;
    f.write(document);
    auto readiness = LyricsWorkerRuntimeContract::loadReadiness(f.file, nonce, 4242);
    EXPECT_EQ(readiness, (LyricsWorkerReadiness{1, 8123, nonce, 4242}));
}

TEST(LyricsWorkerRuntimeContractTest, PayloadRulesRefuseAnythingButThisLaunch) {
    std::string lastDiffers = nonce;
    lastDiffers.back() = 'f';
    struct Case {
        const char* name;
        nlohmann::json change;  // merged over the good document; null removes
        Outcome expected;
    };
    const Case cases[] = {
        {"port 1", {{"port", 1}}, Outcome::accepted},
        {"port 65535", {{"port", 65535}}, Outcome::accepted},
        {"port 0", {{"port", 0}}, Outcome::invalidPayload},
        {"port 65536", {{"port", 65536}}, Outcome::invalidPayload},
        {"port -1", {{"port", -1}}, Outcome::invalidPayload},
        {"version 2", {{"version", 2}}, Outcome::invalidPayload},
        {"foreign pid", {{"pid", 4243}}, Outcome::invalidPayload},
        {"nonce differs in its last character", {{"nonce", lastDiffers}}, Outcome::invalidPayload},
        {"nonce of another length", {{"nonce", nonce + "x"}}, Outcome::invalidPayload},
        {"version as text", {{"version", "1"}}, Outcome::decodeError},
        {"port as fraction", {{"port", 8123.0}}, Outcome::decodeError},
        {"pid beyond 32 bits", {{"pid", 4294967296LL + 4242}}, Outcome::decodeError},
        {"nonce missing", {{"nonce", nullptr}}, Outcome::decodeError},
    };
    for (const auto& c : cases) {
        ReadinessFolder f;
        auto document = ReadinessFolder::good();
        document.merge_patch(c.change);
        f.write(document);
        EXPECT_EQ(load(f), c.expected) << c.name;
    }
    ReadinessFolder f;
    TestFolder::write(f.file, "{\"version\":1,", 0600);
    EXPECT_EQ(load(f), Outcome::decodeError);
    TestFolder::write(f.file, "[1]", 0600);
    EXPECT_EQ(load(f), Outcome::decodeError);
}

TEST(LyricsWorkerRuntimeContractTest, FileAndFolderMustBePrivateAndOfTheirKind) {
    struct Case {
        const char* name;
        std::function<void(ReadinessFolder&)> arrange;
        Outcome expected;
    };
    const Case cases[] = {
        {"mode 0644", [](ReadinessFolder& f) { f.write(ReadinessFolder::good(), 0644); }, Outcome::invalidFile},
        {"mode 0640", [](ReadinessFolder& f) { f.write(ReadinessFolder::good(), 0640); }, Outcome::invalidFile},
        {"mode 0400", [](ReadinessFolder& f) { f.write(ReadinessFolder::good(), 0400); }, Outcome::invalidFile},
        {"mode 0700", [](ReadinessFolder& f) { f.write(ReadinessFolder::good(), 0700); }, Outcome::invalidFile},
        {"folder readable by the group", [](ReadinessFolder& f) {
             f.write(ReadinessFolder::good());
             ::chmod(f.folder.c_str(), 0740);
         }, Outcome::invalidFile},
        {"folder is a link to a private folder", [](ReadinessFolder& f) {
             fs::rename(f.folder, f.home / "real");
             fs::create_directory_symlink(f.home / "real", f.folder);
             f.write(ReadinessFolder::good());
         }, Outcome::invalidFile},
        {"file is a link to a good document", [](ReadinessFolder& f) {
             TestFolder::write(f.home / "elsewhere.json", ReadinessFolder::good().dump(), 0600);
             fs::create_symlink(f.home / "elsewhere.json", f.file);
         }, Outcome::invalidFile},
        {"file is a folder", [](ReadinessFolder& f) {
             fs::create_directory(f.file);
             ::chmod(f.file.c_str(), 0600);
         }, Outcome::invalidFile},
        {"a FIFO in place of the file", [](ReadinessFolder& f) { ::mkfifo(f.file.c_str(), 0600); }, Outcome::invalidFile},
        {"no file", [](ReadinessFolder&) {}, Outcome::invalidFile},
        {"16384 bytes", [](ReadinessFolder& f) {
             auto text = ReadinessFolder::good().dump();
             text.append(16384 - text.size(), ' ');
             TestFolder::write(f.file, text, 0600);
         }, Outcome::accepted},
        {"16385 bytes", [](ReadinessFolder& f) {
             auto text = ReadinessFolder::good().dump();
             text.append(16385 - text.size(), ' ');
             TestFolder::write(f.file, text, 0600);
         }, Outcome::invalidFile},
    };
    for (const auto& c : cases) {
        ReadinessFolder f;
        c.arrange(f);
        EXPECT_EQ(load(f), c.expected) << c.name;
    }
}

TEST(LyricsWorkerRuntimeContractTest, AlignmentRootsAreSortedPlainPaths) {
    EXPECT_EQ(LyricsWorkerRuntimeContract::alignmentRootsJSON({}), "{}");
    EXPECT_EQ(LyricsWorkerRuntimeContract::alignmentRootsJSON({{"ru", "/m/ru pack/models/alignment/ru/"},
                                                               {"en", "/m/en/models/alignment/en"}}),
              R"({"en":"/m/en/models/alignment/en","ru":"/m/ru pack/models/alignment/ru"})");
    EXPECT_EQ(LyricsWorkerRuntimeContract::alignmentRootsJSON({{"ru", "/m/\"q\"/ru"}}), R"({"ru":"/m/\"q\"/ru"})");
}
