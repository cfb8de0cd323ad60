#include "Runtime/ComponentRuntimeIPCServer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "Models/ApplicationPaths.h"
#include "Runtime/ComponentIPCError.h"
#include "Modules/OptionalModuleFiles.h"

namespace stagora {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::nanoseconds ioDeadline = std::chrono::seconds(1);

// Sets SO_RCVTIMEO or SO_SNDTIMEO to the time left, at least one microsecond.
bool setTimeout(int descriptor, int option, std::chrono::nanoseconds left) {
    long long micros = std::max<long long>(1, left.count() / 1000);
    timeval tv{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    return ::setsockopt(descriptor, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

std::shared_ptr<ComponentRuntimeIPCServer> ComponentRuntimeIPCServer::create() {
    return create([](const ComponentRuntimeSnapshot& snapshot) -> std::optional<std::string> {
        try {
            return snapshot.encoded();
        } catch (...) {
            return std::nullopt;
        }
    });
}

std::shared_ptr<ComponentRuntimeIPCServer> ComponentRuntimeIPCServer::create(ComponentResponseEncoder responseEncoder) {
    return std::shared_ptr<ComponentRuntimeIPCServer>(new ComponentRuntimeIPCServer(std::move(responseEncoder)));
}

ComponentRuntimeIPCServer::ComponentRuntimeIPCServer(ComponentResponseEncoder responseEncoder)
    : responseEncoder_(std::move(responseEncoder)) {}

ComponentRuntimeIPCServer::~ComponentRuntimeIPCServer() { stop(); }

std::optional<std::filesystem::path> ComponentRuntimeIPCServer::socketURL() const {
    std::lock_guard guard(stateLock_);
    return currentSocketURL_;
}

void ComponentRuntimeIPCServer::start(const std::filesystem::path& socketURL, const std::string& nonce,
                                      ComponentSnapshotProvider snapshotProvider) {
    stop();
    if (nonce.size() < 32 || nonce.size() > 512 ||
        !std::all_of(nonce.begin(), nonce.end(), [](unsigned char c) { return c >= 0x21 && c <= 0x7E; })) {
        throw ComponentIPCError::invalidNonce();
    }
    std::string path = standardizedPath(socketURL).string();
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) throw ComponentIPCError::socketPathTooLong();

    OptionalModuleFiles::prepareDirectory(standardizedPath(socketURL).parent_path());
    removeOwnedStaleSocket(path);

    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) throw ComponentIPCError::posix(errno);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(descriptor, 8) != 0) {
        int error = errno;
        ::close(descriptor);
        ::unlink(path.c_str());
        throw ComponentIPCError::posix(error);
    }
    {
        std::lock_guard guard(stateLock_);
        listener_ = descriptor;
        currentSocketURL_ = socketURL;
        expectedNonce_ = nonce;
        snapshotProvider_ = std::move(snapshotProvider);
    }
    std::weak_ptr<ComponentRuntimeIPCServer> weak = weak_from_this();
    std::thread([weak, descriptor] {
        if (auto server = weak.lock()) server->acceptLoop(descriptor);
    }).detach();
}

void ComponentRuntimeIPCServer::stop() {
    int descriptor;
    std::optional<std::filesystem::path> url;
    {
        std::lock_guard guard(stateLock_);
        descriptor = std::exchange(listener_, -1);
        url = std::exchange(currentSocketURL_, std::nullopt);
        expectedNonce_.clear();
        snapshotProvider_ = nullptr;
    }
    if (descriptor >= 0) {
        ::shutdown(descriptor, SHUT_RDWR);
        ::close(descriptor);
    }
    if (url) {
        try {
            removeOwnedStaleSocket(standardizedPath(*url));
        } catch (...) {
        }
    }
}

void ComponentRuntimeIPCServer::removeOwnedStaleSocket(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw ComponentIPCError::posix(errno);
    }
    if (st.st_uid == ::geteuid() && S_ISSOCK(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw ComponentIPCError::posix(errno);
        return;
    }
    throw ComponentIPCError::unsafeExistingPath();
}

void ComponentRuntimeIPCServer::acceptLoop(int descriptor) {
    auto stillListening = [&] {
        std::lock_guard guard(stateLock_);
        return listener_ == descriptor;
    };
    if (!stillListening()) return;
    do {
        int client = ::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Linux has no per-socket no-SIGPIPE option: every send uses MSG_NOSIGNAL instead.
        int expected = freeClientSlots_.load();
        bool gotSlot = false;
        while (expected > 0 && !(gotSlot = freeClientSlots_.compare_exchange_weak(expected, expected - 1))) {
        }
        if (!gotSlot) {
            ::close(client);
            continue;
        }
        std::weak_ptr<ComponentRuntimeIPCServer> weak = weak_from_this();
        std::thread([weak, client] {
            if (auto server = weak.lock()) server->handle(client);
            ::close(client);
            if (auto server = weak.lock()) server->freeClientSlots_.fetch_add(1);
        }).detach();
    } while (stillListening());
}

void ComponentRuntimeIPCServer::handle(int client) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
        write(ComponentRuntimeIPCRequestHandler::unauthorizedPeer().httpData(), client);
        return;
    }
    setTimeout(client, SO_RCVTIMEO, ioDeadline);
    setTimeout(client, SO_SNDTIMEO, ioDeadline);
    std::optional<std::string> head = readBoundedHeaders(client, ComponentRuntimeIPCRequestHandler::maximumHeadBytes);
    std::string nonce;
    {
        std::lock_guard guard(stateLock_);
        nonce = expectedNonce_;
    }
    ComponentSnapshotProvider provider;
    {
        std::lock_guard guard(stateLock_);
        provider = snapshotProvider_;
    }
    auto answer = ComponentRuntimeIPCRequestHandler::response(head, nonce, provider, responseEncoder_);
    write(answer.httpData(), client);
}

std::optional<std::string> ComponentRuntimeIPCServer::readBoundedHeaders(int descriptor, std::size_t maximumBytes) {
    const auto deadline = Clock::now() + ioDeadline;
    std::string collected;
    char buffer[512];
    while (true) {
        if (collected.size() > maximumBytes) return std::nullopt;
        auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        if (!setTimeout(descriptor, SO_RCVTIMEO, deadline - now)) return std::nullopt;
        ssize_t received = ::recv(descriptor, buffer, sizeof buffer, 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (received == 0) return std::nullopt;
        collected.append(buffer, static_cast<std::size_t>(received));
        if (collected.find("\r\n\r\n") != std::string::npos) {
            if (collected.size() <= maximumBytes) return collected;
            return std::nullopt;
        }
    }
}

void ComponentRuntimeIPCServer::write(const std::string& bytes, int descriptor) {
    const auto deadline = Clock::now() + ioDeadline;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto now = Clock::now();
        if (now >= deadline) return;
        if (!setTimeout(descriptor, SO_SNDTIMEO, deadline - now)) return;
        ssize_t n = ::send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace stagora
