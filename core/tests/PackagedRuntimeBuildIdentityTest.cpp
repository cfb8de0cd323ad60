/*
 * Checks how PackagedRuntimeBuildIdentity::load finds and validates the build identity document
 * beside a runtime folder, and which exception each failure raises. Content that parses but breaks
 * a rule must surface as RuntimeSupervisorError activeRuntimeLeaseUnavailable. A missing file or
 * malformed JSON keeps its own filesystem_error or StrictJSON::ParseError.
 */
#include <gtest/gtest.h>

#include "Models/PackagedRuntimeBuildIdentity.h"
#include "Runtime/RuntimeSupervisorError.h"
#include "Support/StrictJSON.h"
#include "TestFolder.h"

using namespace stagora;
namespace fs = std::filesystem;

namespace {

// A valid hash is 64 lowercase hex digits; the content cases derive one-character-off variants
// from it (upper case, 63 long, 65 long).
const std::string runtimeHash(64, 'a');
// Uses every lowercase hex digit, so a valid bridge hash is not one repeated digit; replacing its
// first digit with "g" makes it non-hex.
const std::string bridgeHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Values are spliced in as raw JSON, so callers pass literals such as "1", "\"1\"" or quoted(...);
// `extra` must begin with a comma to add a member.
std::string document(const std::string& version, const std::string& runtime, const std::string& bridge,
                     const std::string& extra = "") {
    return "{\"version\":" + version + ",\"runtimeBuildHash\":" + runtime + ",\"bridgeBuildHash\":" + bridge + extra + "}";
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// True only for that one error kind; no throw, another kind or any other exception all give false,
// so a case cannot pass by failing some other way.
bool isLeaseUnavailable(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const RuntimeSupervisorError& e) {
        return e.kind() == RuntimeSupervisorError::Case::activeRuntimeLeaseUnavailable;
    } catch (...) {
    }
    return false;
}

}  // namespace

// load is handed the runtime folder but reads runtime-build-identity.json from that folder's
// parent.
TEST(PackagedRuntimeBuildIdentityTest, LoadsTheDocumentBesideTheRuntimeFolder) {
    TestFolder folder;
    fs::create_directories(folder / "Resources" / "Runtime");
    TestFolder::write(folder / "Resources" / "runtime-build-identity.json",
                      document("1", quoted(runtimeHash), quoted(bridgeHash)));
    const auto identity = PackagedRuntimeBuildIdentity::load(folder / "Resources" / "Runtime");
    EXPECT_EQ(identity, (PackagedRuntimeBuildIdentity{1, runtimeHash, bridgeHash}));
    // A trailing separator names the same runtime folder.
    EXPECT_EQ(PackagedRuntimeBuildIdentity::load((folder / "Resources" / "Runtime").string() + "/"), identity);
}

// Each case breaks one rule: an unknown member, a missing member, a version other than the integer
// 1, an upper-case, short, long or non-hex hash, a number for a hash, an array at the top, and a
// document one byte over the 4096-byte limit.
TEST(PackagedRuntimeBuildIdentityTest, ContentRulesGiveLeaseUnavailable) {
    const std::string valid = document("1", quoted(runtimeHash), quoted(bridgeHash));
    const std::string cases[] = {
        document("1", quoted(runtimeHash), quoted(bridgeHash), ",\"buildDate\":\"2025\""),
        "{\"version\":1,\"runtimeBuildHash\":" + quoted(runtimeHash) + "}",
        document("2", quoted(runtimeHash), quoted(bridgeHash)),
        document("\"1\"", quoted(runtimeHash), quoted(bridgeHash)),
        document("1.0", quoted(runtimeHash), quoted(bridgeHash)),
        document("true", quoted(runtimeHash), quoted(bridgeHash)),
        document("null", quoted(runtimeHash), quoted(bridgeHash)),
        document("1", quoted("A" + runtimeHash.substr(1)), quoted(bridgeHash)),
        document("1", quoted(runtimeHash.substr(1)), quoted(bridgeHash)),
        document("1", quoted(runtimeHash + "a"), quoted(bridgeHash)),
        document("1", quoted(runtimeHash), quoted("g" + bridgeHash.substr(1))),
        document("1", quoted(runtimeHash), "7"),
        "[" + valid + "]",
        valid + std::string(4097 - valid.size(), ' '),
    };
    for (const auto& content : cases) {
        TestFolder folder;
        fs::create_directory(folder / "Runtime");
        TestFolder::write(folder / "runtime-build-identity.json", content);
        EXPECT_TRUE(isLeaseUnavailable([&] { PackagedRuntimeBuildIdentity::load(folder / "Runtime"); })) << content;
    }
    // Exactly the limit, padded with spaces, still loads.
    TestFolder folder;
    // No Runtime folder exists here, so load reads only the parent's document and does not require
    // the runtime folder itself.
    TestFolder::write(folder / "runtime-build-identity.json", valid + std::string(4096 - valid.size(), ' '));
    EXPECT_NO_THROW(PackagedRuntimeBuildIdentity::load(folder / "Runtime"));
}

TEST(PackagedRuntimeBuildIdentityTest, FileAndSyntaxErrorsPassThroughAsTheirOwn) {
    TestFolder folder;
    fs::create_directory(folder / "Runtime");
    // Inside the runtime folder is the wrong place.
    TestFolder::write(folder / "Runtime" / "runtime-build-identity.json",
                      document("1", quoted(runtimeHash), quoted(bridgeHash)));
    EXPECT_THROW(PackagedRuntimeBuildIdentity::load(folder / "Runtime"), fs::filesystem_error);
    // A bare number, a truncated object and a repeated key are rejected by the parser itself,
    // unlike the array above, which parses and then fails the content rules.
    for (const char* content : {"42", "{\"version\":1,", "{\"version\":1,\"version\":1}"}) {
        TestFolder::write(folder / "runtime-build-identity.json", content);
        EXPECT_THROW(PackagedRuntimeBuildIdentity::load(folder / "Runtime"), StrictJSON::ParseError) << content;
    }
}
