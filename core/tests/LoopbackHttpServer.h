/*
 * The constructor binds and listens before it starts the serving thread, so port() and url() work
 * as soon as construction returns. Only the serving thread touches held connections, while
 * requests() copies the record under a mutex so tests can read it while the server runs. The
 * destructor writes one byte to a pipe to wake the thread out of poll, joins it, and then closes
 * any connections kept open without an answer.
 */
#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests: one thread, one request per connection,
// answers chosen by a handler. A handler may leave a request unanswered to play a hung server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace stagora::testing {

// Fields are cut from the raw text without normalising anything. method and target are the first
// two space-separated words of the request line.
struct LoopbackRequest {
    std::string method;
    std::string target;
    std::string head;  // request line and headers
    std::string body;
};

class LoopbackHttpServer {
public:
    // Returns the raw answer to send, or nothing to keep the connection open without answering.
    using Handler = std::function<std::optional<std::string>(const LoopbackRequest&)>;

    // Port 0 asks the kernel for a free port; the actual port is read back after bind.
    explicit LoopbackHttpServer(Handler handler, unsigned short port = 0) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // SO_REUSEADDR lets a fixed port be bound again while an earlier socket on it lingers in
        // TIME_WAIT.
        int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // A failed bind or listen throws before the pipe or the thread exists.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
            throw std::runtime_error("loopback server cannot listen");
        }
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The pipe is the stop signal: serve() polls its read end alongside the listener.
        if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { serve(); });
    }

    ~LoopbackHttpServer() {
        char byte = 1;
        // One byte is enough to wake poll in serve(); the write's result is not checked.
        [[maybe_unused]] auto written = ::write(stopPipe_[1], &byte, 1);
        thread_.join();
        // held_ is touched only by the serving thread, so closing its connections after the join
        // cannot race with it.
        for (int fd : held_) ::close(fd);
        ::close(listener_);
        ::close(stopPipe_[0]);
        ::close(stopPipe_[1]);
    }

    unsigned short port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    std::vector<LoopbackRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Builds a complete response with Connection: close. Each header in extraHeaders must end with
    // its own CRLF, because only the blank line is appended. Example: answer(404, "no") gives the
    // status line "HTTP/1.1 404 X" and Content-Length: 2.
    static std::string answer(int status, const std::string& body, const std::string& extraHeaders = {}) {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
    }

    // A port on which nobody listens: bound once, then closed.
    static unsigned short refusedPort() {
        // Binding to port 0 takes a free port from the kernel; once the socket is closed nothing
        // listens there, so a connection to that port is refused unless something else takes it
        // first.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
            // A failed poll, for example one interrupted by a signal, is simply retried.
            if (::poll(fds, 2, -1) < 0) continue;
            // The stop pipe is checked first, so no pending connection is served once the
            // destructor has asked the thread to stop.
            if (fds[1].revents) return;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Requests are read one connection at a time on this thread, so a slow client delays
            // every later connection.
            auto request = readRequest(client);
            if (!request) {
                ::close(client);
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(*request);
            }
            auto reply = handler_(*request);
            if (!reply) {
                // An unanswered connection stays open so the client sees a hung server; only the
                // destructor closes it.
                held_.push_back(client);
                continue;
            }
            std::size_t sent = 0;
            while (sent < reply->size()) {
                // MSG_NOSIGNAL stops a peer that has already hung up from raising SIGPIPE in the
                // test process; a failed send just ends the reply early.
                auto n = ::send(client, reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(client, SHUT_WR);
            ::close(client);
        }
    }

    // Reads until the blank line that ends the headers, returning nothing if 2 seconds pass with
    // no data or the peer closes. The body is then read up to Content-Length, without that
    // timeout.
    std::optional<LoopbackRequest> readRequest(int client) {
        std::string data;
        char buffer[4096];
        std::size_t headEnd;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            pollfd fd{client, POLLIN, 0};
            if (::poll(&fd, 1, 2000) <= 0) return std::nullopt;
            auto n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        LoopbackRequest request;
        request.head = data.substr(0, headEnd);
        auto space = request.head.find(' ');
        request.method = request.head.substr(0, space);
        request.target = request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
        std::size_t contentLength = 0;
        // Only these two spellings of the header are recognised. Any other casing leaves the
        // length at zero, and the body is then whatever arrived with the head.
        auto marker = request.head.find("Content-Length: ");
        if (marker == std::string::npos) marker = request.head.find("content-length: ");
        if (marker != std::string::npos) contentLength = std::stoul(request.head.substr(marker + 16));
        // Bytes already read past the four-byte CRLFCRLF start the body.
        request.body = data.substr(headEnd + 4);
        while (request.body.size() < contentLength) {
            auto n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.body.append(buffer, static_cast<std::size_t>(n));
        }
        return request;
    }

    Handler handler_;
    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    unsigned short port_ = 0;
    std::thread thread_;
    // Connections kept open for unanswered requests; the serving thread fills this and the
    // destructor closes them.
    std::vector<int> held_;
    mutable std::mutex mutex_;
    std::vector<LoopbackRequest> requests_;
};

}  // namespace stagora::testing
