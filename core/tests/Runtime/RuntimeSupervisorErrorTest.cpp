/*
 * Pins the reason code and the English message of every RuntimeSupervisorError case. Some cases
 * are built by a named factory that fills in a port, owner, PID or status; the rest are built
 * directly from a Case. The test also checks that the error is caught through the common Error
 * base and compared by value. The table fixes each code and text word for word, so changing either
 * one fails here.
 */
#include <gtest/gtest.h>

#include <set>

#include "Runtime/RuntimeSupervisorError.h"

using namespace stagora;
using E = RuntimeSupervisorError;

TEST(RuntimeSupervisorErrorTest, EveryCaseHasItsCodeAndEnglishText) {
    struct Case {
        E error;
        const char* code;
        const char* text;
    };
    // A code need not echo its case name: runtimeStartupFailed reports runtime_health_timeout. A
    // missing owner in runtimePortOccupied is written as unknown in the text.
    const Case cases[] = {
        {E::runtimePortOccupied(5173, std::nullopt), "runtime_port_occupied",
         "Cannot start this Stagora contour because port 5173 is already used by unknown. Stop that contour first; "
         "it was not terminated automatically."},
        {E::runtimePortOccupied(65535, "development"), "runtime_port_occupied",
         "Cannot start this Stagora contour because port 65535 is already used by development. Stop that contour "
         "first; it was not terminated automatically."},
        {E::activeRuntimeLeaseConflict("development", 4242), "active_runtime_lease_conflict",
         "Stagora development runtime already owns the REAPER bridge with PID 4242; it was not replaced."},
        {E::secureRandomFailed(-25300), "runtime_secure_random_failed",
         "Unable to secure the runtime session (-25300)."},
        {E(E::Case::runtimePayloadMissing), "runtime_payload_missing",
         "The bundled Stagora runtime is incomplete. Reinstall the application."},
        {E(E::Case::fullPackMissing), "lyrics_worker_full_pack_missing",
         "The Lyrics-to-MIDI module is not installed. Install it in Stagora to use lyrics alignment."},
        {E(E::Case::workerExitedBeforeReadiness), "lyrics_worker_exited_before_readiness",
         "The Lyrics-to-MIDI worker exited before publishing readiness. See lyrics-worker.log."},
        {E(E::Case::workerReadinessInvalid), "lyrics_worker_readiness_invalid",
         "The Lyrics-to-MIDI worker published an invalid readiness contract."},
        {E(E::Case::workerReadinessTimedOut), "lyrics_worker_readiness_timeout",
         "The Lyrics-to-MIDI worker did not publish readiness in time. See lyrics-worker.log."},
        {E(E::Case::workerHealthCheckTimedOut), "lyrics_worker_health_timeout",
         "The Lyrics-to-MIDI worker did not pass its health check. See lyrics-worker.log."},
        {E(E::Case::workerRestartPortChanged), "lyrics_worker_restart_port_changed",
         "The Lyrics-to-MIDI worker restarted on a different endpoint."},
        {E(E::Case::runtimeStartupFailed), "runtime_health_timeout",
         "The packaged Stagora runtime did not become ready. See runtime.log."},
        {E(E::Case::runtimeLogUnavailable), "runtime_log_unavailable",
         "A private Stagora runtime log could not be opened."},
        {E(E::Case::activeRuntimeLeaseUnavailable), "active_runtime_lease_unavailable",
         "The shared REAPER runtime lease could not be published securely."},
        {E(E::Case::activeRuntimeLeaseOwnershipLost), "active_runtime_lease_ownership_lost",
         "This runtime no longer owns the shared REAPER bridge lease."},
    };
    std::set<E::Case> seen;
    std::set<std::string> codes;
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.reasonCode(), c.code);
        EXPECT_EQ(c.error.message(), c.text);
        // what() must give the same text as message(), so a handler holding only a std::exception
        // still gets the full English message.
        EXPECT_STREQ(c.error.what(), c.text);
        EXPECT_EQ(c.error.typeName(), "RuntimeSupervisorError");
        seen.insert(c.error.kind());
        codes.insert(c.code);
    }
    // Every case is in the table, and no two cases share a code.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(E::Case::activeRuntimeLeaseOwnershipLost) + 1);
    EXPECT_EQ(codes.size(), seen.size());
}

TEST(RuntimeSupervisorErrorTest, CaughtAsTheCommonErrorTypeAndComparedByValue) {
    try {
        // The factory result is thrown by value and caught as the Error base, and reasonCode is
        // reached through that base.
        throw E::activeRuntimeLeaseConflict("public", 7);
    } catch (const Error& error) {
        EXPECT_EQ(error.reasonCode(), "active_runtime_lease_conflict");
    }
    EXPECT_EQ(E::runtimePortOccupied(5173, "x"), E::runtimePortOccupied(5173, "x"));
    EXPECT_FALSE(E::runtimePortOccupied(5173, "x") == E::runtimePortOccupied(5174, "x"));
    // Equality compares the stored owner, not the rendered text. A nullopt owner and an explicit
    // "unknown" print the same message, yet the two errors differ.
    EXPECT_FALSE(E::runtimePortOccupied(5173, std::nullopt) == E::runtimePortOccupied(5173, "unknown"));
}
