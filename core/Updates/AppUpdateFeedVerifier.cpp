/*
 * Checks a signed release feed and hands back the release only when every field passes. `verify`
 * first takes the payload out of the signed envelope, which bounds it by `maximumFeedBytes`. It
 * then parses the payload with the strict reader, decodes it into a release and checks the fields
 * one by one; the first check that fails throws `invalidFeed`. `characterCount` uses ICU's
 * character break iterator so that the limit on notes counts user-perceived characters, not bytes.
 */
#include "Updates/AppUpdateFeedVerifier.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>

#include "Models/AppVersion.h"
#include "Modules/OptionalModuleCatalog.h"
#include "Platform/URLParts.h"
#include "SignedFeeds/AppUpdateError.h"
#include "SignedFeeds/SignedReleaseEnvelope.h"
#include "Support/ISO8601.h"
#include "Support/StrictJSON.h"
#include "Support/UTF8.h"

namespace stagora {

namespace {

// One to three numbers of one or two digits, joined by ".".
bool isMinimumSystemVersion(std::string_view text) {
    int pieces = 0;
    std::size_t at = 0;
    for (;;) {
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at - start < 1 || at - start > 2) return false;
        if (++pieces > 3) return false;
        if (at == text.size()) return true;
        if (text[at] != '.') return false;
        ++at;
    }
}

}  // namespace

std::optional<std::size_t> AppUpdateFeedVerifier::characterCount(std::string_view text) {
    // Validating first means ICU only ever sees well-formed bytes; empty text gives 0 without
    // opening ICU.
    if (!UTF8::isValid(text)) return std::nullopt;
    if (text.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), utext_close);
    if (U_FAILURE(status)) return std::nullopt;
    // The empty locale selects the root break rules.
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status),
                                                                   ubrk_close);
    if (U_FAILURE(status)) return std::nullopt;
    ubrk_setUText(breaks.get(), utext.get(), &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::size_t count = 0;
    // Each step past the first boundary is one cluster; e.g. "e" followed by U+0301 is three bytes
    // and counts as 1.
    ubrk_first(breaks.get());
    while (ubrk_next(breaks.get()) != UBRK_DONE) ++count;
    return count;
}

AppUpdateRelease AppUpdateFeedVerifier::verify(std::string_view data, const AppUpdateConfiguration& configuration,
                                               std::string_view bundleIdentifier) {
    const std::string payload = SignedReleaseEnvelope::payload(data, configuration, maximumFeedBytes);
    auto invalid = [] { return AppUpdateError::invalidFeed(); };

    // The payload's own size is passed as the limit, so the size check here always passes; the
    // envelope has already bounded the payload.
    auto document = StrictJSON::tryParse(payload, payload.size());
    if (!document) throw invalid();
    auto decoded = AppUpdateRelease::fromJSON(*document);
    if (!decoded) throw invalid();
    const AppUpdateRelease& release = *decoded;

    // Only schema version 1 is accepted.
    if (release.schemaVersion != 1) throw invalid();
    if (release.bundleIdentifier != bundleIdentifier) throw invalid();
    if (release.channel != configuration.channel) throw invalid();
    if (!AppVersion::make(release.version)) throw invalid();
    if (!ISO8601::parseInternetDateTime(release.publishedAt)) throw invalid();
    if (!isMinimumSystemVersion(release.minimumSystemVersion)) throw invalid();
    if (release.notes) {
        auto count = characterCount(*release.notes);
        if (!count || *count > maximumNotesCharacters) throw invalid();
    }
    auto archive = URLParts::parse(release.archive.url);
    auto feed = URLParts::parse(configuration.feedURL);
    if (!archive || !feed) throw invalid();
    if (archive->scheme != "https") throw invalid();
    // An empty archive host is refused even when the feed's host is empty too.
    if (archive->host.empty() || archive->host != feed->host) throw invalid();
    // The final path component must equal the name `archiveName` builds for this version.
    if (archive->lastPathComponent() != AppUpdateRelease::archiveName(release.version)) throw invalid();
    // The size must lie from 1 to 4,294,967,296 bytes, both ends included.
    if (release.archive.byteSize < 1 || release.archive.byteSize > maximumArchiveBytes) throw invalid();
    if (!OptionalModuleCatalog::isLowerHexSHA256(release.archive.sha256)) throw invalid();
    return release;
}

}  // namespace stagora
