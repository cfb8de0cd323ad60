/*
 * Turns the heartbeat and stop-intent files into judgements about a lease's token. read loads the
 * heartbeat through SecureLocalFileReader under the size and permission limits, trims White_Space,
 * validates the token and ages it from the file's modification time; captureFreshLease, state and
 * isAlive build on it. hasValidStopIntent decodes the stop intent, checks its version, timestamp
 * and token, and ages it from its own stoppedAtMs. Tokens are compared through
 * ConstantTime::equal.
 */
#include "Reaper/ReaperRuntimeHeartbeat.h"

#include <glib.h>

#include <vector>

#include "Reaper/ReaperRuntimeHeartbeatError.h"
#include "Reaper/ReaperRuntimeStopIntent.h"
#include "SecureFiles/SecureLocalFileReader.h"
#include "Support/ConstantTime.h"
#include "Support/UTF8.h"

namespace stagora {

namespace {

bool isControlOrFormat(char32_t scalar) {
    // Cc and Cf are read from glib's Unicode general category.
    auto type = g_unichar_type(static_cast<gunichar>(scalar));
    return type == G_UNICODE_CONTROL || type == G_UNICODE_FORMAT;
}

// Seconds from `then` to `now`, computed in wide integers so that no date the files can carry
// overflows on the way.
double secondsBetween(__int128 thenNanoseconds, ReaperRuntimeHeartbeat::Clock::time_point now) {
    __int128 nowNanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // The subtraction stays in 128-bit integers and only the difference becomes a double:
    // 2,500,000,000 ns gives 2.5 seconds.
    return static_cast<double>(nowNanoseconds - thenNanoseconds) / 1e9;
}

}  // namespace

std::optional<ReaperRuntimeHeartbeat::Reading> ReaperRuntimeHeartbeat::read(const Path& heartbeat, Clock::time_point now) const {
    // lexically_normal folds "." and ".." segments in the text of the path before the reader
    // checks it.
    auto snapshot = SecureLocalFileReader::read(heartbeat.lexically_normal(), maximumFileBytes, filePermissions);
    if (!snapshot) return std::nullopt;
    auto scalars = UTF8::scalars(snapshot->data);
    if (!scalars) return std::nullopt;
    // The bridge may end the token with a line break; white space around it is no part of it.
    std::size_t begin = 0;
    std::size_t end = scalars->size();
    while (begin < end && UTF8::isWhiteSpace((*scalars)[begin])) ++begin;
    while (end > begin && UTF8::isWhiteSpace((*scalars)[end - 1])) --end;
    std::string token = UTF8::encode(std::vector<char32_t>(scalars->begin() + static_cast<std::ptrdiff_t>(begin),
                                                           scalars->begin() + static_cast<std::ptrdiff_t>(end)));
    if (!isValidToken(token)) return std::nullopt;
    __int128 modified =
        std::chrono::duration_cast<std::chrono::nanoseconds>(snapshot->modificationDate.time_since_epoch()).count();
    Reading reading;
    reading.token = std::move(token);
    reading.age = secondsBetween(modified, now);
    // Up to one second of future dating is accepted: with maximumAge 6, ages from -1 through 6 are
    // fresh and 6.2 is not.
    reading.isFresh = reading.age >= -1 && reading.age <= maximumAge_;
    return reading;
}

bool ReaperRuntimeHeartbeat::hasValidStopIntent(const ReaperRuntimeHeartbeatLease& lease, const Path& stopIntent,
                                                Clock::time_point now) const {
    auto snapshot = SecureLocalFileReader::read(stopIntent.lexically_normal(), maximumFileBytes, filePermissions);
    if (!snapshot) return false;
    auto intent = ReaperRuntimeStopIntent::decode(snapshot->data, static_cast<std::size_t>(maximumFileBytes));
    if (!intent) return false;
    // stoppedAtMs must be positive as well as the version current.
    if (intent->version != ReaperRuntimeStopIntent::currentVersion || intent->stoppedAtMs < 1) return false;
    // No trimming here: the bridge writes the token exactly as it wrote it into the heartbeat.
    if (!isValidToken(intent->token) || !constantTimeEqual(intent->token, lease.token)) return false;
    // Milliseconds become nanoseconds to match secondsBetween's unit: 1,500 ms is 1,500,000,000
    // ns.
    double age = secondsBetween(static_cast<__int128>(intent->stoppedAtMs) * 1'000'000, now);
    return age >= -1 && age <= stopIntentMaximumAge_;
}

ReaperRuntimeHeartbeatLease ReaperRuntimeHeartbeat::captureFreshLease(const Path& heartbeat, Clock::time_point now) const {
    auto reading = read(heartbeat, now);
    if (!reading || !reading->isFresh) throw ReaperRuntimeHeartbeatError(ReaperRuntimeHeartbeatError::Case::missingOrStale);
    return ReaperRuntimeHeartbeatLease{reading->token};
}

ReaperRuntimeHeartbeatState ReaperRuntimeHeartbeat::state(const ReaperRuntimeHeartbeatLease& lease, const Path& heartbeat,
                                                          const std::optional<Path>& stopIntent, Clock::time_point now) const {
    // A valid stop intent is checked before the heartbeat is even read.
    if (stopIntent && hasValidStopIntent(lease, *stopIntent, now)) return ReaperRuntimeHeartbeatState::explicitlyStopped();
    auto reading = read(heartbeat, now);
    if (!reading) return ReaperRuntimeHeartbeatState::unavailable();
    // A different token wins over any age, so a new bridge session is never reported as stale.
    if (!constantTimeEqual(reading->token, lease.token)) return ReaperRuntimeHeartbeatState::tokenChanged();
    // Dated more than a second ahead is neither fresh nor stale.
    if (reading->age < -1) return ReaperRuntimeHeartbeatState::unavailable();
    if (reading->isFresh) return ReaperRuntimeHeartbeatState::fresh();
    double staleFor = reading->age - maximumAge_;
    // Example: maximumAge 6 and age 8.5 give temporarilyStale(2.5).
    return ReaperRuntimeHeartbeatState::temporarilyStale(staleFor < 0 ? 0 : staleFor);
}

bool ReaperRuntimeHeartbeat::isAlive(const ReaperRuntimeHeartbeatLease& lease, const Path& heartbeat, Clock::time_point now) const {
    auto reading = read(heartbeat, now);
    return reading && reading->isFresh && constantTimeEqual(reading->token, lease.token);
}

bool ReaperRuntimeHeartbeat::isValidToken(std::string_view token) {
    // Byte length is checked first, so an oversized token is refused before any decoding.
    if (token.empty() || token.size() > maximumTokenBytes) return false;
    auto scalars = UTF8::scalars(token);
    if (!scalars || scalars->empty()) return false;
    // Since the stop intent is not trimmed, a token there with blanks at either end is refused
    // here rather than matched.
    if (UTF8::isWhiteSpace(scalars->front()) || UTF8::isWhiteSpace(scalars->back())) return false;
    for (char32_t scalar : *scalars) {
        if (isControlOrFormat(scalar)) return false;
    }
    return true;
}

bool ReaperRuntimeHeartbeat::constantTimeEqual(std::string_view a, std::string_view b) {
    return ConstantTime::equal(a, b);
}

}  // namespace stagora
