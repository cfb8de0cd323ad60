#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Runtime/ComponentIPCError.h"
#include "Runtime/ComponentRuntimeIPCServer.h"
#include "ProcessTestSupport.h"

using namespace stagora;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string nonce(43, 'Q');

int connectTo(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

std::string askSocket(const fs::path& path, const std::string& bytes) {
    int fd = connectTo(path);
    if (fd < 0) return "<no connection>";
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer = readAll(fd);
    ::close(fd);
    return answer;
}

std::string goodRequest(const std::string& presented = nonce) {
    return "GET /v1/components/runtime HTTP/1.1\r\nAuthorization: Bearer " + presented + "\r\n\r\n";
}

ComponentSnapshotProvider fixedProvider(ComponentRuntimeSnapshot snapshot) {
    return [snapshot](std::stop_token, std::function<void(ComponentRuntimeSnapshot)> done) { done(snapshot); };
}

class ComponentRuntimeIPCServerIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/stagora-ipc-XXXXXX";
        root = ::mkdtemp(pattern);
        socketPath = root / "Runtime" / "components.sock";
        server = ComponentRuntimeIPCServer::create();
        snapshot.runtimeSessionId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
        snapshot.visionRoot = "/opt/vision";
    }
    void TearDown() override {
        server->stop();
        fs::remove_all(root);
    }

    fs::path root;
    fs::path socketPath;
    std::shared_ptr<ComponentRuntimeIPCServer> server;
    ComponentRuntimeSnapshot snapshot;
};

}  // namespace

TEST_F(ComponentRuntimeIPCServerIntegrationTest, ServesTheSnapshotToTheRightNonceOnly) {
    server->start(socketPath, nonce, fixedProvider(snapshot));
    struct stat st {};
    ASSERT_EQ(::lstat(socketPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(socketPath.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(server->socketURL(), socketPath);

    std::string body = snapshot.encoded();
    EXPECT_EQ(askSocket(socketPath, goodRequest()),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
    EXPECT_NE(askSocket(socketPath, goodRequest(std::string(43, 'R'))).find("401 Unauthorized"), std::string::npos);

    // The runtime's side of the exchange: a client written with Node's net module.
    const char* script = R"(
      const net = require('net');
      const s = net.createConnection(process.argv[1], () => {
        s.write('GET /v1/components/runtime HTTP/1.1\r\nAuthorization: Bearer ' + process.argv[2] + '\r\n\r\n');
      });
      let data = '';
      s.on('data', (d) => { data += d; });
      s.on('end', () => {
        const body = JSON.parse(data.slice(data.indexOf('\r\n\r\n') + 4));
        process.stdout.write(data.split('\r\n')[0] + '|' + body.runtimeSessionId + '|' + body.visionRoot);
      });
    )";
    std::string command = "node -e \"$STAGORA_TEST_SCRIPT\" '" + socketPath.string() + "' " + nonce;
    ::setenv("STAGORA_TEST_SCRIPT", script, 1);
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    std::size_t n = std::fread(line, 1, sizeof line - 1, pipe);
    ::pclose(pipe);
    EXPECT_EQ(std::string(line, n), "HTTP/1.1 200 OK|" + snapshot.runtimeSessionId + "|/opt/vision");

    server->stop();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
    EXPECT_FALSE(server->socketURL());
    server->stop();  // harmless twice
}

TEST_F(ComponentRuntimeIPCServerIntegrationTest, StartValidatesNonceAndPathBeforeTouchingTheDisk) {
    const std::pair<std::string, bool> nonces[] = {
        {std::string(32, 'a'), true},       {std::string(512, '~'), true},
        {std::string(31, 'a'), false},      {std::string(513, 'a'), false},
        {std::string(40, 'a') + " ", false}, {std::string(40, 'a') + "\t", false},
        {std::string(40, 'a') + "ж", false},
    };
    for (const auto& [candidate, valid] : nonces) {
        fs::remove_all(socketPath.parent_path());
        if (valid) {
            EXPECT_NO_THROW(server->start(socketPath, candidate, fixedProvider(snapshot))) << candidate.size();
        } else {
            try {
                server->start(socketPath, candidate, fixedProvider(snapshot));
                ADD_FAILURE() << "accepted " << candidate;
            } catch (const ComponentIPCError& error) {
                EXPECT_EQ(error.code(), ComponentIPCError::Code::invalidNonce);
            }
            EXPECT_FALSE(fs::exists(socketPath.parent_path()));
        }
        server->stop();
    }

    // The longest path that fits a Unix-domain socket address binds; one byte more does not.
    sockaddr_un address{};
    const std::size_t longest = sizeof(address.sun_path) - 1;
    fs::path folder = root / "deep";
    std::string name(longest - folder.string().size() - 1, 's');
    EXPECT_NO_THROW(server->start(folder / name, nonce, fixedProvider(snapshot)));
    server->stop();
    try {
        server->start(folder / (name + "s"), nonce, fixedProvider(snapshot));
        ADD_FAILURE() << "path of " << longest + 1 << " bytes accepted";
    } catch (const ComponentIPCError& error) {
        EXPECT_EQ(error.code(), ComponentIPCError::Code::socketPathTooLong);
    }
}

TEST_F(ComponentRuntimeIPCServerIntegrationTest, OnlyOwnStaleSocketsAreReplaced) {
    server->start(socketPath, nonce, fixedProvider(snapshot));
    // Leave the socket file behind as a crashed run would.
    int leftover = ::socket(AF_UNIX, SOCK_STREAM, 0);
    server->stop();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(leftover, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(leftover);
    EXPECT_NO_THROW(server->start(socketPath, nonce, fixedProvider(snapshot)));
    EXPECT_NE(askSocket(socketPath, goodRequest()).find("200 OK"), std::string::npos);
    server->stop();

    auto expectUnsafe = [&](const char* what) {
        try {
            server->start(socketPath, nonce, fixedProvider(snapshot));
            ADD_FAILURE() << what << " replaced";
        } catch (const ComponentIPCError& error) {
            EXPECT_EQ(error.code(), ComponentIPCError::Code::unsafeExistingPath) << what;
        }
        EXPECT_FALSE(server->socketURL());
    };
    std::ofstream(socketPath) << "keep";
    expectUnsafe("regular file");
    EXPECT_EQ(fs::file_size(socketPath), 4u);
    fs::remove(socketPath);
    fs::create_symlink(root / "elsewhere", socketPath);
    expectUnsafe("symbolic link");
    EXPECT_TRUE(fs::is_symlink(socketPath));
}

TEST_F(ComponentRuntimeIPCServerIntegrationTest, RestartReplacesTheNonce) {
    const std::string second(43, 'Z');
    server->start(socketPath, nonce, fixedProvider(snapshot));
    server->start(socketPath, second, fixedProvider(snapshot));
    EXPECT_NE(askSocket(socketPath, goodRequest()).find("401"), std::string::npos);
    EXPECT_NE(askSocket(socketPath, goodRequest(second)).find("200 OK"), std::string::npos);
}

TEST_F(ComponentRuntimeIPCServerIntegrationTest, SlowAndSurplusClientsDoNotBlockTheServer) {
    server->start(socketPath, nonce, fixedProvider(snapshot));

    // A head completed after the one-second deadline is refused.
    int late = connectTo(socketPath);
    std::string request = goodRequest();
    ::send(late, request.data(), 10, MSG_NOSIGNAL);
    std::this_thread::sleep_for(1100ms);
    ::send(late, request.data() + 10, request.size() - 10, MSG_NOSIGNAL);
    EXPECT_NE(readAll(late).find("401 Unauthorized"), std::string::npos);
    ::close(late);

    // A head sent in many small pieces within the deadline is served.
    int pieces = connectTo(socketPath);
    for (char c : request) {
        ::send(pieces, &c, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(readAll(pieces).find("200 OK"), std::string::npos);
    ::close(pieces);

    // Eight idle clients take every slot: the ninth is closed at once without an answer.
    // A slot comes back only after its connection has been closed, so the clients of a
    // moment ago may still hold theirs: take the eight again until none was turned away.
    std::vector<int> idle;
    for (int round = 0; round < 10; ++round) {
        for (int fd : idle) ::close(fd);
        idle.clear();
        std::this_thread::sleep_for(100ms);
        for (int i = 0; i < 8; ++i) idle.push_back(connectTo(socketPath));
        std::this_thread::sleep_for(100ms);
        bool turnedAway = false;
        for (int fd : idle) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) turnedAway = true;  // closed without waiting for a head
        }
        if (!turnedAway) break;
    }
    int ninth = connectTo(socketPath);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(readAll(ninth), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
    ::close(ninth);
    // The first eight are answered (401) when their read deadline passes.
    for (int fd : idle) {
        EXPECT_NE(readAll(fd).find("401"), std::string::npos);
        ::close(fd);
    }
    // The slots come back.
    std::this_thread::sleep_for(50ms);
    EXPECT_NE(askSocket(socketPath, goodRequest()).find("200 OK"), std::string::npos);
}

TEST_F(ComponentRuntimeIPCServerIntegrationTest, APeerOfAnotherUserIsRefusedUnread) {
    server->start(socketPath, nonce, fixedProvider(snapshot));
    // Loosen the modes so that another user can reach the socket at all: the peer
    // check must hold on its own.
    ::chmod(root.c_str(), 0755);
    ::chmod(socketPath.parent_path().c_str(), 0755);
    ::chmod(socketPath.c_str(), 0666);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
        std::string answer = askSocket(socketPath, goodRequest());
        ::write(pipeFds[1], answer.data(), answer.size());
        _exit(0);
    }
    ::close(pipeFds[1]);
    std::string answer;
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    EXPECT_NE(answer.find("401 Unauthorized"), std::string::npos) << answer;
    EXPECT_NE(answer.find("unauthorized_peer"), std::string::npos) << answer;
}

TEST_F(ComponentRuntimeIPCServerIntegrationTest, HeadLimitIsInclusiveAndVanishingPeersAreHarmless) {
    server->start(socketPath, nonce, fixedProvider(snapshot));
    auto headOf = [](std::size_t total) {
        std::string start = "GET /v1/components/runtime HTTP/1.1\r\nAuthorization: Bearer " + nonce + "\r\nX-Pad: ";
        return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
    };
    ASSERT_EQ(headOf(4096).size(), 4096u);
    EXPECT_NE(askSocket(socketPath, headOf(4096)).find("200 OK"), std::string::npos);
    EXPECT_NE(askSocket(socketPath, headOf(4097)).find("401 Unauthorized"), std::string::npos);

    // Peers that leave before their answer: the server must not die of SIGPIPE.
    for (int i = 0; i < 20; ++i) {
        int fd = connectTo(socketPath);
        std::string request = goodRequest();
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
    // A flood of connections that never speak: surplus ones are closed, the server stays up.
    std::vector<int> flood;
    for (int i = 0; i < 64; ++i) {
        int fd = connectTo(socketPath);
        if (fd >= 0) flood.push_back(fd);
    }
    for (int fd : flood) ::close(fd);
    std::this_thread::sleep_for(1200ms);
    EXPECT_NE(askSocket(socketPath, goodRequest()).find("200 OK"), std::string::npos);
}

TEST_F(ComponentRuntimeIPCServerIntegrationTest, TheSnapshotHasItsDeadlineAndItsEncoderDecides) {
    using Deliver = std::function<void(ComponentRuntimeSnapshot)>;
    struct Case {
        const char* name;
        ComponentSnapshotProvider provider;
        bool encodes = true;
        const char* expected;
    };
    const std::string body = snapshot.encoded();
    const Case cases[] = {
        {"within the deadline",
         [s = snapshot](std::stop_token, Deliver done) {
             std::this_thread::sleep_for(5ms);
             done(s);
         },
         true, "200 OK"},
        // The late snapshot is dropped; the connection has had its answer.
        {"after the deadline",
         [s = snapshot](std::stop_token, Deliver done) {
             std::this_thread::sleep_for(150ms);
             done(s);
         },
         true, "components_timeout"},
        {"never", [](std::stop_token, Deliver) {}, true, "components_timeout"},
        {"provider throws", [](std::stop_token, Deliver) { throw std::runtime_error("no snapshot"); }, true,
         "components_timeout"},
        {"encoder gives nothing", fixedProvider(snapshot), false, "components_timeout"},
    };
    for (const auto& c : cases) {
        auto tested = c.encodes ? ComponentRuntimeIPCServer::create()
                                : ComponentRuntimeIPCServer::create([](const ComponentRuntimeSnapshot&) {
                                      return std::optional<std::string>();
                                  });
        tested->start(socketPath, nonce, c.provider);
        const auto started = std::chrono::steady_clock::now();
        const std::string answer = askSocket(socketPath, goodRequest());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms) << c.name;
        EXPECT_NE(answer.find(c.expected), std::string::npos) << c.name << ": " << answer;
        if (std::string(c.expected) != "200 OK") {
            EXPECT_NE(answer.find("503 Service Unavailable"), std::string::npos) << c.name;
        } else {
            EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body)) << c.name;
        }
        // The same server answers the next request too.
        EXPECT_NE(askSocket(socketPath, goodRequest()).find(c.expected), std::string::npos) << c.name;
        tested->stop();
    }
}

// A connection is served by the server's loop, not by a thread of its own, and its
// slot is free again once its answer has been written: with seven slots held by idle
// clients, request after request through the eighth is answered.
TEST_F(ComponentRuntimeIPCServerIntegrationTest, ConnectionsTakeNoThreadAndFreeTheirSlotOnceAnswered) {
    auto threads = [] {
        return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
    };
    server->start(socketPath, nonce, fixedProvider(snapshot));
    ASSERT_NE(askSocket(socketPath, goodRequest()).find("200 OK"), std::string::npos);
    const auto threadsBefore = threads();

    std::vector<int> idle;
    for (int i = 0; i < 7; ++i) idle.push_back(connectTo(socketPath));
    int answered = 0;
    for (int i = 0; i < 100; ++i) {
        const std::string answer = askSocket(socketPath, goodRequest());
        if (answer.find("200 OK") == std::string::npos) {
            ADD_FAILURE() << "request " << i << " after " << answered << " answered ones: \"" << answer << "\"";
            break;
        }
        ++answered;
    }
    EXPECT_LE(threads(), threadsBefore);
    for (int fd : idle) ::close(fd);
}

// Nothing the server runs keeps it alive: a listening server whose owner lets it go stops
// listening, removes its socket and takes its threads with it.
TEST_F(ComponentRuntimeIPCServerIntegrationTest, AListeningServerEndsWithItsOwnerAndTakesItsThreads) {
    auto threads = [] { return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()); };
    const auto threadsBefore = threads();
    auto owned = ComponentRuntimeIPCServer::create();
    owned->start(socketPath, nonce, fixedProvider(snapshot));
    ASSERT_NE(askSocket(socketPath, goodRequest()).find("200 OK"), std::string::npos);
    ASSERT_GT(threads(), threadsBefore);

    owned.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
    EXPECT_EQ(connectTo(socketPath), -1);
    // A joined thread may stay listed for a moment while the kernel finishes its exit.
    EXPECT_TRUE(stagora::testing::eventually([&] { return threads() == threadsBefore; })) << threads() << " threads";
}

// A provider still running when the server goes has returned by the time the server is gone:
// its thread is joined, never left to run on while the program ends.
TEST_F(ComponentRuntimeIPCServerIntegrationTest, TheServersEndWaitsForAProviderThatIsRunning) {
    struct Shared {
        std::promise<void> entered;
        std::promise<void> release;
        std::atomic<bool> returned{false};
    };
    // Shared with the provider's thread, which outlived the server before.
    auto shared = std::make_shared<Shared>();
    auto released = shared->release.get_future().share();
    auto owned = ComponentRuntimeIPCServer::create();
    owned->start(socketPath, nonce, [shared, released](std::stop_token, std::function<void(ComponentRuntimeSnapshot)>) {
        shared->entered.set_value();
        released.wait();
        shared->returned = true;
    });
    int client = connectTo(socketPath);
    ASSERT_GE(client, 0);
    const std::string request = goodRequest();
    ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
    ASSERT_EQ(shared->entered.get_future().wait_for(10s), std::future_status::ready);

    auto ended = std::async(std::launch::async, [&owned, shared] {
        owned.reset();
        return shared->returned.load();
    });
    // The end waits for the provider, so it cannot finish before the provider is let go; a server
    // that leaves the provider running ends here already.
    const bool endedFirst = ended.wait_for(200ms) == std::future_status::ready;
    shared->release.set_value();
    EXPECT_FALSE(endedFirst);
    EXPECT_TRUE(ended.get());
    ::close(client);
}
