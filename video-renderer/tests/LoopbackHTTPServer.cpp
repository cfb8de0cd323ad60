/*
 * Serves each accepted loopback connection on its own worker thread. The acceptor thread polls the
 * listener and starts one worker per client. A worker reads only the request head, records the
 * parsed request under the mutex, asks the handler for a response, writes it and closes. The
 * destructor sets stopping_ and joins the acceptor first, so no worker can be added afterwards;
 * then it joins every worker.
 */
#include "LoopbackHTTPServer.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace stagora::test {

LoopbackHTTPServer::LoopbackHTTPServer(Handler handler) : handler_(std::move(handler)) {
    // The zeroed address leaves port 0, so bind takes a free port, which getsockname reads back
    // below.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 64) != 0)
        throw std::runtime_error("cannot listen on the loopback interface");
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            pollfd descriptor{listener_, POLLIN, 0};
            // The 100 ms poll bounds how long the loop takes to notice stopping_.
            if (poll(&descriptor, 1, 100) <= 0) continue;
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, client] { serve(client); });
        }
    });
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
    stopping_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // Swapping under the lock and joining outside it leaves the mutex free for workers that
        // are still recording requests.
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    close(listener_);
}

std::vector<LoopbackHTTPServer::Request> LoopbackHTTPServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackHTTPServer::serve(int client) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t headerEnd = std::string::npos;
    // Reads until the blank line that ends the head, the peer closes, stopping is requested, or 10
    // s pass; any request body is never read.
    while (headerEnd == std::string::npos && !stopping_ && std::chrono::steady_clock::now() < deadline) {
        pollfd descriptor{client, POLLIN, 0};
        if (poll(&descriptor, 1, 100) <= 0) continue;
        char buffer[4096];
        ssize_t got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        data.append(buffer, static_cast<std::size_t>(got));
        headerEnd = data.find("\r\n\r\n");
    }
    // Without a whole head the client is closed with no answer and nothing is recorded.
    if (headerEnd == std::string::npos) {
        close(client);
        return;
    }
    Request request;
    // For example, "GET /a?b=1 HTTP/1.1" gives method GET and target /a?b=1.
    std::size_t lineEnd = data.find("\r\n");
    std::string first = data.substr(0, lineEnd);
    auto space1 = first.find(' ');
    auto space2 = first.find(' ', space1 + 1);
    request.method = first.substr(0, space1);
    request.target = first.substr(space1 + 1, space2 - space1 - 1);
    std::size_t position = lineEnd + 2;
    while (position < headerEnd) {
        std::size_t end = data.find("\r\n", position);
        std::string line = data.substr(position, end - position);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            // Names are lower-cased and leading spaces are trimmed from values; a repeated header
            // name keeps its last value.
            request.headers[name] = value;
        }
        position = end + 2;
    }
    {
        std::lock_guard lock(mutex_);
        // The request is recorded before the handler runs, so requests() shows it even while a
        // delayed answer is still pending.
        requests_.push_back(request);
    }
    Response response = handler_(request);
    if (response.delayMilliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(response.delayMilliseconds));
    // The reason text is OK whatever the status; every answer forbids caching and closes the
    // connection.
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " OK\r\nContent-Type: " + response.contentType +
                       "\r\nContent-Length: " + std::to_string(response.body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    std::string all = head + response.body;
    std::size_t sent = 0;
    while (sent < all.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE, and the loop
        // stops there.
        ssize_t put = send(client, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) break;
        sent += static_cast<std::size_t>(put);
    }
    shutdown(client, SHUT_WR);
    close(client);
}

}  // namespace stagora::test
