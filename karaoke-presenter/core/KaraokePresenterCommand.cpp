/*
 * Parses the presenter's command line. The first word picks list, present or safety; parseOptions
 * gathers name-value pairs against that command's allowed names. parsePresent or parseSafety then
 * checks each value in a fixed order, throwing a KaraokePresenterCommandError of the kind for the
 * first failure. A safety ticket is optional on present, but it must be complete once any of its
 * three options is given.
 */
#include "KaraokePresenterCommand.h"

#include "KaraokePresenterCommandError.h"
#include "KaraokePresenterNavigationPolicy.h"
#include "KaraokeUUID.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

namespace stagora {

namespace {

using Error = KaraokePresenterCommandError;
using Options = std::map<std::string, std::string>;

// Every option takes the next argument as its value, whatever it looks like. All pairs are
// read before any value is judged, so a stray or repeated option is reported first.
Options parseOptions(const std::vector<std::string>& arguments, std::size_t first,
                     const std::vector<std::string>& allowed) {
    Options options;
    // Stepping by two means a value is never read as a name: for present --url --display-id,
    // "--display-id" becomes the value of --url.
    for (std::size_t i = first; i < arguments.size(); i += 2) {
        const std::string& name = arguments[i];
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            throw Error(Error::Kind::unexpectedArgument, name);
        }
        // The duplicate check comes before the missing-value check, so a repeated final name
        // reports duplicateOption.
        if (options.count(name)) throw Error(Error::Kind::duplicateOption, name);
        if (i + 1 >= arguments.size()) throw Error(Error::Kind::missingOptionValue, name);
        options[name] = arguments[i + 1];
    }
    return options;
}

const std::string* option(const Options& options, const std::string& name) {
    auto found = options.find(name);
    return found == options.end() ? nullptr : &found->second;
}

std::optional<KaraokeSafetyTicket> parseSafetyTicket(const Options& options) {
    const std::string* session = option(options, "--safety-session");
    const std::string* pid = option(options, "--safety-pid");
    const std::string* generation = option(options, "--safety-generation");
    // If none of the three options is given, there is no ticket; one or two given, or any bad
    // value, fails as invalidSafetyTicket without saying which.
    if (!session && !pid && !generation) return std::nullopt;
    long long processID = 0;
    long long generationValue = 0;
    // The process ID must lie in 2 through INT32_MAX, so the cast to int32 below cannot overflow;
    // the generation lies in 0 through INT64_MAX.
    if (!session || !isKaraokeUUIDText(*session) || !pid ||
        !parseKaraokeDecimal(*pid, 2, std::numeric_limits<std::int32_t>::max(), processID) || !generation ||
        !parseKaraokeDecimal(*generation, 0, std::numeric_limits<std::int64_t>::max(), generationValue)) {
        throw Error(Error::Kind::invalidSafetyTicket);
    }
    return KaraokeSafetyTicket{*session, static_cast<std::int32_t>(processID), generationValue};
}

KaraokePresentCommand parsePresent(const Options& options, std::int32_t defaultParentProcessID) {
    KaraokePresentCommand command;
    const std::string* displayID = option(options, "--display-id");
    if (!displayID) throw Error(Error::Kind::missingOption, "--display-id");
    // The ID is validated as given, then stored in its canonical text form.
    if (!isKaraokeUUIDText(*displayID)) throw Error(Error::Kind::invalidDisplayID);
    command.displayID = canonicalKaraokeUUID(*displayID);

    const std::string* url = option(options, "--url");
    // A missing URL, one over 2048 bytes, or one the navigation policy refuses all report
    // invalidPresenterURL; the length check runs before the policy.
    if (!url || url->size() > 2048 || !KaraokePresenterNavigationPolicy::isAllowedPresenterURL(*url)) {
        throw Error(Error::Kind::invalidPresenterURL);
    }
    command.url = *url;

    long long parent = 0;
    if (const std::string* given = option(options, "--parent-pid")) {
        if (!parseKaraokeDecimal(*given, 2, std::numeric_limits<std::int32_t>::max(), parent)) {
            throw Error(Error::Kind::invalidParentProcessID);
        }
    } else {
        // Without --parent-pid the caller's default is used, held to the same lower bound of 2.
        if (defaultParentProcessID < 2) throw Error(Error::Kind::invalidParentProcessID);
        parent = defaultParentProcessID;
    }
    command.parentProcessID = static_cast<std::int32_t>(parent);
    command.safetyTicket = parseSafetyTicket(options);
    return command;
}

KaraokeSafetyCommand parseSafety(const Options& options) {
    KaraokeSafetyCommand command;
    const std::string* session = option(options, "--session-id");
    if (!session || !isKaraokeUUIDText(*session)) throw Error(Error::Kind::invalidSafetyTicket);
    // The session ID is kept exactly as given, unlike the display ID, which is canonicalised.
    command.sessionID = *session;
    if (const std::string* json = option(options, "--shortcut-json")) {
        command.shortcut = KaraokeEmergencyShortcut::parse(*json);
    } else {
        command.shortcut = KaraokeEmergencyShortcut::defaultShortcut();
    }
    return command;
}

}  // namespace

KaraokePresenterCommand KaraokePresenterCommand::parse(const std::vector<std::string>& arguments,
                                                       std::int32_t defaultParentProcessID) {
    if (arguments.empty()) throw Error(Error::Kind::missingCommand);
    const std::string& word = arguments.front();
    if (word == "list") {
        // list takes no options, and the first extra argument is the one named in the error.
        if (arguments.size() > 1) throw Error(Error::Kind::unexpectedArgument, arguments[1]);
        return {KaraokeListCommand{}};
    }
    if (word == "present") {
        const Options options = parseOptions(arguments, 1,
                                             {"--display-id", "--url", "--parent-pid", "--safety-session",
                                              "--safety-pid", "--safety-generation"});
        return {parsePresent(options, defaultParentProcessID)};
    }
    if (word == "safety") {
        const Options options = parseOptions(arguments, 1, {"--session-id", "--shortcut-json"});
        return {parseSafety(options)};
    }
    throw Error(Error::Kind::unsupportedCommand, word);
}

}  // namespace stagora
