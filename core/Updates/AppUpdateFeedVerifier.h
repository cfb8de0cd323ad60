#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "SignedFeeds/AppUpdateConfiguration.h"
#include "Updates/AppUpdateRelease.h"

namespace stagora {

// Turns the signed application feed into a verified release offer. Pure functions, callable
// from any thread.
class AppUpdateFeedVerifier {
public:
    AppUpdateFeedVerifier() = delete;

    static constexpr std::size_t maximumFeedBytes = 262'144;
    static constexpr std::size_t maximumNotesCharacters = 4'000;
    static constexpr std::int64_t maximumArchiveBytes = 4'294'967'296;

    // Throws AppUpdateError::invalidSignature when the configured key is unusable or the
    // signature does not verify, AppUpdateError::invalidFeed for every other fault: oversized or
    // malformed envelope or payload, another bundle identifier or channel, a version that does
    // not read, a date that is not an internet date-time, a malformed minimum system version,
    // notes longer than 4,000 user-perceived characters, an archive that is not https on the
    // feed's own host or not named for this version and build architecture, a size outside
    // 1 byte to 4 GiB, a SHA-256 that is not 64 lower-case hexadecimal digits.
    static AppUpdateRelease verify(std::string_view data, const AppUpdateConfiguration& configuration,
                                   std::string_view bundleIdentifier);

    // The number of user-perceived characters (extended grapheme clusters); nothing when the
    // text is not valid UTF-8.
    static std::optional<std::size_t> characterCount(std::string_view text);
};

}  // namespace stagora
