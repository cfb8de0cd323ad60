/*
 * Tests the command-line parser for the list, present and safety commands. Each refusal has an
 * exact error text, and the order of cases shows the order in which checks run. The tests also
 * cover the canonical values a present command carries and the defaults used when options are left
 * out. failureOf turns a parse into its error message or "(accepted)", so cases compare plain
 * strings, and present builds a valid present line that cases extend with more options.
 */
#include <gtest/gtest.h>

#include "KaraokeJSON.h"
#include "KaraokePresenterCommand.h"
#include "KaraokePresenterCommandError.h"
#include "KaraokeSafetyProtocolError.h"

#include <string>
#include <vector>

using namespace stagora;

namespace {

const std::string uuid = "5f0c1c9e-8f4d-4a51-9b7a-0d3c2e1f4a6b";
const std::string upperUUID = "5F0C1C9E-8F4D-4A51-9B7A-0D3C2E1F4A6B";
const std::string url = "http://127.0.0.1:4173/karaoke/presenter";

// parent is the fallback parent process ID handed to parse; tests pass 1 to see that the fallback
// is checked too.
std::string failureOf(const std::vector<std::string>& arguments, std::int32_t parent = 4242) {
    try {
        KaraokePresenterCommand::parse(arguments, parent);
    } catch (const std::exception& error) {
        return error.what();
    }
    // Exceptions not derived from std::exception escape failureOf and fail the test.
    return "(accepted)";
}

std::vector<std::string> present(std::vector<std::string> extra) {
    std::vector<std::string> arguments = {"present", "--display-id", uuid, "--url", url};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

}  // namespace

TEST(KaraokePresenterCommandTest, RefusalsFollowTheOrderOfChecks) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::string text;
    };
    const std::string ticketText =
        "Safety ticket requires a session UUID, non-system process ID, and nonnegative generation.";
    const std::string urlText =
        "Presenter URL must use HTTP or HTTPS on the loopback host and path /karaoke/presenter.";
    const std::string parentText = "Parent process ID must identify a live non-system process.";
    // Each case breaks a rule so that the first failing check shows in the text. In the duplicate
    // case the second --url also lacks a value, yet the duplicate is reported. --session-id, an
    // option of safety, is refused before the bad display value is looked at. A bad display is
    // reported even though --url is missing. The long URL is url, a question mark and 2049 −
    // url.size() − 1 letters, 2049 bytes in all.
    const std::vector<Case> cases = {
        {"nothing", {}, "Expected `list`, `present`, or `safety`."},
        {"command word in capitals", {"List"}, "Unsupported command: List."},
        {"unknown word", {"show"}, "Unsupported command: show."},
        {"list with more", {"list", "--all"}, "Unexpected argument: --all."},
        {"option without value", {"present", "--display-id"}, "Missing value for option: --display-id."},
        {"duplicate before missing value", {"present", "--url", "a", "--url"},
         "Option may be provided only once: --url."},
        {"outside option before invalid display", {"present", "--display-id", "nope", "--session-id", uuid},
         "Unexpected argument: --session-id."},
        {"stray word after a pair", {"present", "--display-id", uuid, "again"}, "Unexpected argument: again."},
        {"display missing", {"present", "--url", url}, "Missing required option: --display-id."},
        {"display without hyphens", {"present", "--display-id", "5f0c1c9e8f4d4a519b7a0d3c2e1f4a6b", "--url", url},
         "Display ID must be a display UUID."},
        {"display in braces", {"present", "--display-id", "{" + uuid + "}", "--url", url},
         "Display ID must be a display UUID."},
        {"display before url", {"present", "--display-id", "x"}, "Display ID must be a display UUID."},
        {"url missing", {"present", "--display-id", uuid}, urlText},
        {"url on localhost", {"present", "--display-id", uuid, "--url", "http://localhost/karaoke/presenter"}, urlText},
        {"url 2049 bytes",
         {"present", "--display-id", uuid, "--url",
          url + "?" + std::string(2049 - url.size() - 1, 'a')},
         urlText},
        {"parent 1", present({"--parent-pid", "1"}), parentText},
        {"parent with space", present({"--parent-pid", " 42"}), parentText},
        {"parent beyond 32 bits", present({"--parent-pid", "2147483648"}), parentText},
        {"parent empty", present({"--parent-pid", ""}), parentText},
        {"only the ticket pid", present({"--safety-pid", "77"}), ticketText},
        {"generation minus one", present({"--safety-session", uuid, "--safety-pid", "77", "--safety-generation", "-1"}),
         ticketText},
        {"ticket pid 1", present({"--safety-session", uuid, "--safety-pid", "1", "--safety-generation", "0"}),
         ticketText},
        {"ticket session not a UUID",
         present({"--safety-session", "session", "--safety-pid", "77", "--safety-generation", "0"}), ticketText},
        {"safety without session", {"safety"}, ticketText},
        {"safety with display", {"safety", "--display-id", uuid}, "Unexpected argument: --display-id."},
        {"safety shortcut without command or control",
         {"safety", "--session-id", uuid, "--shortcut-json",
          R"({"code":"KeyA","command":false,"control":false,"option":true,"shift":true})"},
         "Emergency shortcut requires Command or Control and a supported physical key."},
    };
    // All cases parse with the fallback parent 4242, so the parent checks fail only through
    // --parent-pid.
    for (const auto& c : cases) EXPECT_EQ(failureOf(c.arguments), c.text) << c.what;
}

TEST(KaraokePresenterCommandTest, DefaultParentMustNotBeTheSystem) {
    // Without --parent-pid the fallback 1 is checked and refused; an explicit valid value replaces
    // it, so the same fallback passes.
    EXPECT_EQ(failureOf(present({}), 1), "Parent process ID must identify a live non-system process.");
    EXPECT_EQ(failureOf(present({"--parent-pid", "9"}), 1), "(accepted)");
}

TEST(KaraokePresenterCommandTest, PresentCarriesCanonicalValues) {
    // "+321" is read as 321, and the lower-case display identifier comes back upper-case.
    const auto parsed = KaraokePresenterCommand::parse(
        present({"--parent-pid", "+321", "--safety-session", uuid, "--safety-pid", "77", "--safety-generation", "0"}),
        4242);
    const auto& command = std::get<KaraokePresentCommand>(parsed.value);
    EXPECT_EQ(command.displayID, upperUUID);
    EXPECT_EQ(command.url, url);
    EXPECT_EQ(command.parentProcessID, 321);
    ASSERT_TRUE(command.safetyTicket.has_value());
    // The session of a ticket is kept exactly as given, unlike the display identifier.
    EXPECT_EQ(*command.safetyTicket, (KaraokeSafetyTicket{uuid, 77, 0}));

    const auto withoutTicket = std::get<KaraokePresentCommand>(KaraokePresenterCommand::parse(present({}), 4242).value);
    EXPECT_EQ(withoutTicket.parentProcessID, 4242);

    // One byte shorter than the refused case, 2048 bytes in all, the URL is accepted.
    const std::string longest = url + "?" + std::string(2048 - url.size() - 1, 'a');
    EXPECT_EQ(failureOf({"present", "--display-id", uuid, "--url", longest}), "(accepted)");
    EXPECT_FALSE(withoutTicket.safetyTicket.has_value());
}

TEST(KaraokePresenterCommandTest, ValuesMayLookLikeOptions) {
    // The argument after an option is always its value, even when it starts with "--".
    const auto parsed = KaraokePresenterCommand::parse({"safety", "--shortcut-json",
                                                        R"({"code":"KeyA","command":false,"control":true,"option":false,"shift":false})",
                                                        "--session-id", uuid},
                                                       4242);
    const auto& command = std::get<KaraokeSafetyCommand>(parsed.value);
    EXPECT_EQ(command.sessionID, uuid);
    // Read in the same order as the JSON keys, the expected shortcut has only control set.
    EXPECT_EQ(command.shortcut, (KaraokeEmergencyShortcut{"KeyA", false, true, false, false}));

    // "--url" is the display's value here, so the second "--url" is no duplicate.
    EXPECT_EQ(failureOf({"present", "--display-id", "--url", "--url", url}), "Display ID must be a display UUID.");
}

TEST(KaraokePresenterCommandTest, SafetyDefaultsToSuperShiftPeriod) {
    const auto parsed = KaraokePresenterCommand::parse({"safety", "--session-id", uuid}, 4242);
    // With no --shortcut-json, the shortcut is Period with the first and last flags set, command
    // and shift in the order shown above.
    EXPECT_EQ(std::get<KaraokeSafetyCommand>(parsed.value).shortcut,
              (KaraokeEmergencyShortcut{"Period", true, false, false, true}));
    // list alone parses into the list alternative of the command variant.
    EXPECT_EQ(KaraokePresenterCommand::parse({"list"}, 4242).value,
              (std::variant<KaraokePresentCommand, KaraokeSafetyCommand, KaraokeListCommand>{KaraokeListCommand{}}));
}

TEST(KaraokePresenterCommandTest, ShortcutJSONErrorsPassThrough) {
    // JSON errors are not turned into command errors: malformed JSON gives a read error, and
    // numbers where booleans are expected give a decode error.
    EXPECT_THROW(KaraokePresenterCommand::parse({"safety", "--session-id", uuid, "--shortcut-json", "{"}, 4242),
                 KaraokeJSONReadError);
    EXPECT_THROW(KaraokePresenterCommand::parse({"safety", "--session-id", uuid, "--shortcut-json",
                                                 R"({"code":"KeyA","command":1,"control":0,"option":0,"shift":0})"},
                                                4242),
                 KaraokeJSONDecodeError);
}
