#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Models/ComponentRuntimeSnapshot.h"
#include "Runtime/ComponentRuntimeIPCResponse.h"

namespace stagora {

// Builds the snapshot and hands it to the callback, on any thread. It may block (it runs
// on one of the server's worker threads, never on the loop that serves connections),
// but it holds that worker meanwhile: it should give up once the stop token is
// signalled, which happens when its answer is no longer wanted.
using ComponentSnapshotProvider =
    std::function<void(std::stop_token, std::function<void(ComponentRuntimeSnapshot)>)>;
// Turns a snapshot into the body of a 200 answer; nothing when it cannot.
using ComponentResponseEncoder = std::function<std::optional<std::string>(const ComponentRuntimeSnapshot&)>;

// The one exchange of the components socket, from request head to answer.
namespace ComponentRuntimeIPCRequestHandler {

inline constexpr std::size_t maximumHeadBytes = 4096;
inline constexpr std::size_t maximumBodyBytes = 16384;
inline constexpr std::chrono::milliseconds snapshotDeadline{100};

// The answer decided before any snapshot is asked for, checking head, request line and
// headers, nonce and provider in that order: 401 "unauthorized_request" for an absent or
// unacceptable head or another nonce, 503 "components_unavailable" without a provider.
// Nothing when the request is to have the snapshot.
std::optional<ComponentRuntimeIPCResponse> refusal(const std::optional<std::string>& head,
                                                   std::string_view expectedNonce, bool hasSnapshotProvider);

// The answer for the encoded snapshot: 200 with it as the body when it came in time and
// fits the body limit; 503 "components_timeout" when it is absent (late, or the encoder
// gave nothing) or too large.
ComponentRuntimeIPCResponse snapshotAnswer(std::optional<std::string> body);

// The presented nonce of an acceptable request, or nothing.
std::optional<std::string> parseAuthorization(std::string_view head);

ComponentRuntimeIPCResponse unauthorizedPeer();

}  // namespace ComponentRuntimeIPCRequestHandler

}  // namespace stagora
