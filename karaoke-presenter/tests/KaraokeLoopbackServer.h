/*
 * Serves one connection at a time from a single thread started in the constructor. serve polls the
 * listener every 50 ms so that it sees stopping_ promptly. answer reads the request head, records
 * its target under the mutex, asks the handler for a response and writes it. requests and waitFor
 * read the recorded list from the test's thread.
 */
#pragma once

// A small HTTP server on the loopback interface for the presenter's page. It serves each request
// from a handler, answers with Connection: close, and keeps the path of every request it saw,
// so a test can tell exactly what the presenter's web view asked for.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stagora::testing {

struct LoopbackResponse {
    int status = 200;
    std::string contentType = "text/html; charset=utf-8";
    std::string body;
};

class LoopbackServer {
public:
    using Handler = std::function<LoopbackResponse(const std::string& target)>;

    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port zero lets the kernel pick a free port, which getsockname reads back below.
        address.sin_port = 0;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0) {
            // On failure no thread starts, and port stays 0.
            return;
        }
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The thread starts last, once every field it reads is set.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        // The thread notices this within one 50 ms poll, or after the answer in progress finishes,
        // which can take up to its 5-second read deadline.
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy, so the caller can iterate while the serving thread appends.
        return requests_;
    }
    // Waits until a request for exactly this target was seen.
    bool waitFor(const std::string& target, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& seen : requests()) {
                // Matching is exact, and includes the query string.
                if (seen == target) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            answer(client);
            ::close(client);
        }
    }

    void answer(int client) {
        std::string request;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Only the head is read, up to its blank line, and any request body is ignored. After 5
        // seconds, whatever has arrived is parsed as it is.
        while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(client, chunk, sizeof chunk);
            if (n <= 0) return;
            request.append(chunk, static_cast<std::size_t>(n));
        }
        const auto firstSpace = request.find(' ');
        const auto secondSpace = request.find(' ', firstSpace + 1);
        if (firstSpace == std::string::npos || secondSpace == std::string::npos) return;
        // The target lies between the first two spaces, so "GET /page?x=1 HTTP/1.1" gives
        // /page?x=1.
        const std::string target = request.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The target is recorded before the handler runs, so a waiting test sees it even when
            // the handler is slow.
            requests_.push_back(target);
        }
        const LoopbackResponse response = handler_(target);
        // The reason phrase is the same for every status. Content-Length together with Connection:
        // close tells the client where the body ends.
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " Status\r\nContent-Type: " +
                           response.contentType + "\r\nContent-Length: " + std::to_string(response.body.size()) +
                           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
        const std::string all = head + response.body;
        std::size_t done = 0;
        while (done < all.size()) {
            // MSG_NOSIGNAL turns a client that hung up into an error here rather than SIGPIPE. A
            // partial send resumes where it stopped.
            const ssize_t n = ::send(client, all.data() + done, all.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

}  // namespace stagora::testing
