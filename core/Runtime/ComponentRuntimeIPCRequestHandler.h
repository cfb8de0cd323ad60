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

// Builds the snapshot and hands it to the callback, on any thread; it may take as long
// as it likes (it runs on a thread of its own) and should give up once the stop token
// is signalled, which happens when its answer is no longer wanted.
using ComponentSnapshotProvider =
    std::function<void(std::stop_token, std::function<void(ComponentRuntimeSnapshot)>)>;
// Turns a snapshot into the body of a 200 answer; nothing when it cannot.
using ComponentResponseEncoder = std::function<std::optional<std::string>(const ComponentRuntimeSnapshot&)>;

// The one exchange of the components socket, from request head to answer.
namespace ComponentRuntimeIPCRequestHandler {

inline constexpr std::size_t maximumHeadBytes = 4096;
inline constexpr std::size_t maximumBodyBytes = 16384;
inline constexpr std::chrono::milliseconds snapshotDeadline{100};

// Head, request line and headers, nonce, provider, deadline, size — in that order.
ComponentRuntimeIPCResponse response(const std::optional<std::string>& head, std::string_view expectedNonce,
                                     const ComponentSnapshotProvider& snapshotProvider,
                                     const ComponentResponseEncoder& responseEncoder);

// The presented nonce of an acceptable request, or nothing.
std::optional<std::string> parseAuthorization(std::string_view head);

ComponentRuntimeIPCResponse unauthorizedPeer();

}  // namespace ComponentRuntimeIPCRequestHandler

}  // namespace stagora
