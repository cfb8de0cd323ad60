#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stagora::test {

// A small HTTP/1.1 server on 127.0.0.1 at a port of the system's choosing. Each
// request is recorded; the handler answers it. Connections close after one answer.
class LoopbackHTTPServer {
public:
    struct Request {
        std::string method;
        std::string target;                         // path and query as sent
        std::map<std::string, std::string> headers;  // names in lower case
    };
    struct Response {
        int status = 200;
        std::string contentType = "text/html; charset=utf-8";
        std::string body;
        int delayMilliseconds = 0;
    };
    using Handler = std::function<Response(const Request&)>;

    explicit LoopbackHTTPServer(Handler handler);
    ~LoopbackHTTPServer();

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Request> requests() const;

private:
    void serve(int client);

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::vector<std::thread> workers_;
};

}  // namespace stagora::test
