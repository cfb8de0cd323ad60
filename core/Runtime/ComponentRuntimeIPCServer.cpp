#include "Runtime/ComponentRuntimeIPCServer.h"

#include <asio.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "Models/ApplicationPaths.h"
#include "Modules/OptionalModuleFiles.h"
#include "Runtime/ComponentIPCError.h"

namespace stagora {

namespace Handler = ComponentRuntimeIPCRequestHandler;

namespace {

using Clock = std::chrono::steady_clock;
using Protocol = asio::local::stream_protocol;
constexpr std::chrono::seconds ioDeadline{1};
constexpr std::size_t receiveBufferBytes = 512;

// A fixed set of threads that run snapshot providers, which may block, so that they never
// hold up the loop. Closing drops the queued work and joins the threads once the provider each
// one is running has returned: a provider must return promptly (the supervisor's only hands the
// request over to its own loop).
class ProviderWorkers {
public:
    explicit ProviderWorkers(int count) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
    }
    ~ProviderWorkers() { close(); }
    ProviderWorkers(const ProviderWorkers&) = delete;
    ProviderWorkers& operator=(const ProviderWorkers&) = delete;

    void submit(std::function<void()> item) {
        {
            std::lock_guard guard(lock_);
            if (closing_) return;
            work_.push_back(std::move(item));
        }
        ready_.notify_one();
    }

    void close() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard guard(lock_);
            closing_ = true;
            dropped.swap(work_);
        }
        ready_.notify_all();
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
        // `dropped` ends here, outside the lock.
    }

private:
    void run() {
        while (true) {
            std::function<void()> next;
            {
                std::unique_lock guard(lock_);
                ready_.wait(guard, [&] { return closing_ || !work_.empty(); });
                if (closing_) return;
                next = std::move(work_.front());
                work_.pop_front();
            }
            try {
                next();
            } catch (...) {
                // A provider that throws gives no snapshot; its request runs into the deadline.
            }
        }
    }

    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> work_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

// What connections read of the server: the listener, the nonce, the provider and the encoder.
// Held apart from the server, so that nothing on the loop ever owns the server itself: the
// server is only ever destroyed, and its threads joined, outside them.
struct ComponentRuntimeIPCServer::State {
    explicit State(ComponentResponseEncoder encoder) : responseEncoder(std::move(encoder)) {}

    mutable std::mutex lock;
    int listener = -1;
    std::optional<std::filesystem::path> currentSocketURL;
    std::string expectedNonce;
    ComponentSnapshotProvider snapshotProvider;
    const ComponentResponseEncoder responseEncoder;

    bool isListening(int descriptor) const {
        std::lock_guard guard(lock);
        return listener == descriptor;
    }
};

// The loop that serves every connection, its thread and the provider workers. Every thread is
// joined when the engine closes, which the server does as it goes; handlers run only on the
// loop's thread, so they may use the engine freely.
struct ComponentRuntimeIPCServer::Engine : std::enable_shared_from_this<Engine> {
    asio::io_context loop{1};
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning{loop.get_executor()};
    std::thread thread;
    ProviderWorkers workers{clientSlotCount};
    // Touched on the loop only.
    int freeClientSlots = clientSlotCount;
    std::map<int, std::shared_ptr<Protocol::acceptor>> acceptors;

    Engine() {
        thread = std::thread([this] {
            while (true) {
                try {
                    loop.run();
                    return;
                } catch (...) {
                    // A handler that throws loses its connection, not the loop.
                }
            }
        });
    }
    ~Engine() { close(); }

    bool onLoop() const { return std::this_thread::get_id() == thread.get_id(); }

    // Runs `work` on the loop and waits for it, or runs it at once when already there.
    void runOnLoop(const std::function<void()>& work) {
        if (onLoop()) return work();
        std::promise<void> done;
        asio::post(loop, [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    void listen(int descriptor) {
        auto acceptor = std::make_shared<Protocol::acceptor>(loop);
        std::error_code error;
        acceptor->assign(Protocol(), descriptor, error);
        if (error) {
            ::close(descriptor);
            return;
        }
        acceptors[descriptor] = std::move(acceptor);
    }

    void closeListener(int descriptor) {
        auto found = acceptors.find(descriptor);
        if (found == acceptors.end()) return;
        ::shutdown(descriptor, SHUT_RDWR);
        std::error_code ignored;
        found->second->close(ignored);
        acceptors.erase(found);
    }

    // Accepts connections on `descriptor` while it is the listener.
    void acceptLoop(const std::shared_ptr<State>& state, int descriptor);
    // Serves an accepted connection in a free slot, or closes it at once.
    void serve(const std::shared_ptr<State>& state, int client);

    // Ends the loop and the workers and joins their threads. Never called on the loop: nothing
    // there owns the server, whose end closes the engine.
    void close() {
        keepRunning.reset();
        loop.stop();
        if (thread.joinable() && !onLoop()) thread.join();
        workers.close();
    }
};

// One accepted connection: the peer check, the bounded read of the head, the snapshot
// and the bounded write of the answer, each step a handler on the loop. Pending
// handlers own the connection; nothing else does.
struct ComponentRuntimeIPCServer::Connection : std::enable_shared_from_this<Connection> {
    enum class Phase { head, snapshot, answer, done };

    Connection(Engine& engine, std::weak_ptr<State> state, Protocol::socket socket)
        : engine(engine), state(std::move(state)), socket(std::move(socket)), timer(engine.loop) {}

    // A connection lives only in the engine's loop, which outlives it.
    Engine& engine;
    std::weak_ptr<State> state;
    Protocol::socket socket;
    asio::steady_timer timer;
    Phase phase = Phase::head;
    Clock::time_point deadline;
    bool deadlinePassed = false;
    std::string head;
    std::array<char, receiveBufferBytes> buffer{};
    std::stop_source snapshotWanted;
    std::string answer;
    std::size_t sent = 0;

    void handle() {
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != ::geteuid()) {
            // Nothing of the request is read.
            return write(Handler::unauthorizedPeer());
        }
        startDeadline(ioDeadline);
        readBoundedHeaders();
    }

    // The phase's deadline: the pending read or write is cancelled when it passes.
    void startDeadline(Clock::duration span) {
        deadline = Clock::now() + span;
        deadlinePassed = false;
        timer.expires_at(deadline);
        timer.async_wait([self = shared_from_this(), phase = phase](std::error_code error) {
            if (error || self->phase != phase) return;
            self->deadlinePassed = true;
            if (phase == Phase::snapshot) return self->snapshotArrived(std::nullopt);
            std::error_code ignored;
            self->socket.cancel(ignored);
        });
    }

    bool pastDeadline() const { return deadlinePassed || Clock::now() >= deadline; }

    void readBoundedHeaders() {
        if (pastDeadline()) return headRead(std::nullopt);
        socket.async_read_some(asio::buffer(buffer), [self = shared_from_this()](std::error_code error, std::size_t count) {
            if (error || count == 0) return self->headRead(std::nullopt);
            const std::size_t searchFrom = self->head.size() >= 3 ? self->head.size() - 3 : 0;
            self->head.append(self->buffer.data(), count);
            if (self->head.find("\r\n\r\n", searchFrom) != std::string::npos) {
                if (self->head.size() <= Handler::maximumHeadBytes) return self->headRead(std::move(self->head));
                return self->headRead(std::nullopt);
            }
            if (self->head.size() > Handler::maximumHeadBytes) return self->headRead(std::nullopt);
            self->readBoundedHeaders();
        });
    }

    void headRead(std::optional<std::string> request) {
        // The nonce and the provider are copied separately: a stop between the two
        // leaves an empty nonce or no provider, both of which refuse the request.
        std::string nonce;
        ComponentSnapshotProvider provider;
        ComponentResponseEncoder encoder;
        if (auto shared = state.lock()) {
            {
                std::lock_guard guard(shared->lock);
                nonce = shared->expectedNonce;
            }
            {
                std::lock_guard guard(shared->lock);
                provider = shared->snapshotProvider;
            }
            encoder = shared->responseEncoder;
        }
        if (auto refused = Handler::refusal(request, nonce, static_cast<bool>(provider))) return write(*refused);

        phase = Phase::snapshot;
        startDeadline(Handler::snapshotDeadline);
        std::weak_ptr<Engine> weakEngine = engine.weak_from_this();
        std::weak_ptr<Connection> weakSelf = weak_from_this();
        auto deliver = [weakEngine, weakSelf, encoder = std::move(encoder)](ComponentRuntimeSnapshot snapshot) {
            std::optional<std::string> bytes;
            try {
                if (encoder) bytes = encoder(snapshot);
            } catch (...) {
                bytes.reset();
            }
            auto engine = weakEngine.lock();
            if (!engine) return;
            asio::post(engine->loop, [weakSelf, bytes = std::move(bytes)]() mutable {
                if (auto self = weakSelf.lock()) self->snapshotArrived(std::move(bytes));
            });
        };
        engine.workers.submit([provider = std::move(provider), wanted = snapshotWanted.get_token(),
                               deliver = std::move(deliver)] { provider(wanted, deliver); });
    }

    // The snapshot's encoded body, or nothing when the deadline passed first; the
    // first of the two answers, a later one is dropped.
    void snapshotArrived(std::optional<std::string> body) {
        if (phase != Phase::snapshot) return;
        snapshotWanted.request_stop();
        write(Handler::snapshotAnswer(std::move(body)));
    }

    void write(const ComponentRuntimeIPCResponse& response) {
        phase = Phase::answer;
        answer = response.httpData();
        sent = 0;
        startDeadline(ioDeadline);
        sendRest();
    }

    void sendRest() {
        if (pastDeadline()) return finish();
        // MSG_NOSIGNAL: a peer that has gone is an error here, never a SIGPIPE.
        socket.async_send(asio::buffer(answer.data() + sent, answer.size() - sent), MSG_NOSIGNAL,
                          [self = shared_from_this()](std::error_code error, std::size_t count) {
                              if (error || count == 0) return self->finish();
                              self->sent += count;
                              if (self->sent < self->answer.size()) return self->sendRest();
                              self->finish();
                          });
    }

    // Closes the connection and gives its slot back at once.
    void finish() {
        if (phase == Phase::done) return;
        phase = Phase::done;
        std::error_code ignored;
        timer.cancel();
        socket.close(ignored);
        ++engine.freeClientSlots;
    }
};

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
    : state_(std::make_shared<State>(std::move(responseEncoder))), engine_(std::make_shared<Engine>()) {}

ComponentRuntimeIPCServer::~ComponentRuntimeIPCServer() {
    stop();
    engine_->close();
}

std::optional<std::filesystem::path> ComponentRuntimeIPCServer::socketURL() const {
    std::lock_guard guard(state_->lock);
    return state_->currentSocketURL;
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

    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
        std::lock_guard guard(state_->lock);
        state_->listener = descriptor;
        state_->currentSocketURL = socketURL;
        state_->expectedNonce = nonce;
        state_->snapshotProvider = std::move(snapshotProvider);
    }
    // The loop owns the descriptor from here; a stop closes it there, after this.
    asio::post(engine_->loop, [state = state_, engine = engine_.get(), descriptor] {
        engine->listen(descriptor);
        engine->acceptLoop(state, descriptor);
    });
}

void ComponentRuntimeIPCServer::stop() {
    int descriptor;
    std::optional<std::filesystem::path> url;
    {
        std::lock_guard guard(state_->lock);
        descriptor = std::exchange(state_->listener, -1);
        url = std::exchange(state_->currentSocketURL, std::nullopt);
        state_->expectedNonce.clear();
        state_->snapshotProvider = nullptr;
    }
    if (descriptor >= 0) {
        Engine& engine = *engine_;
        engine.runOnLoop([&engine, descriptor] { engine.closeListener(descriptor); });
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

void ComponentRuntimeIPCServer::Engine::acceptLoop(const std::shared_ptr<State>& state, int descriptor) {
    auto found = acceptors.find(descriptor);
    if (found == acceptors.end() || !state->isListening(descriptor)) return;
    std::shared_ptr<Protocol::acceptor> acceptor = found->second;
    acceptor->async_wait(Protocol::acceptor::wait_read, [this, state, acceptor, descriptor](std::error_code error) {
        // Cancelled by a stop, or the listener failed: the loop ends.
        if (error) return;
        while (true) {
            // Accepted here rather than by the acceptor so that the connection is close-on-exec
            // from its first moment.
            int client = ::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return;
            }
            serve(state, client);
            if (!state->isListening(descriptor)) return;
        }
        acceptLoop(state, descriptor);
    });
}

void ComponentRuntimeIPCServer::Engine::serve(const std::shared_ptr<State>& state, int client) {
    // Every slot taken: closed at once, unanswered.
    if (freeClientSlots <= 0) {
        ::close(client);
        return;
    }
    Protocol::socket socket(loop);
    std::error_code error;
    socket.assign(Protocol(), client, error);
    if (error) {
        ::close(client);
        return;
    }
    --freeClientSlots;
    std::make_shared<Connection>(*this, state, std::move(socket))->handle();
}

}  // namespace stagora
