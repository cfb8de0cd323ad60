/*
 * Builds a fresh CA and a server certificate in memory at construction, writes only the CA to
 * disk, and listens on a loopback port the kernel picks. An acceptor thread hands each connection
 * to a worker thread. The worker completes the TLS handshake, reads one request, records it, and
 * writes the answer from the current handler, or a 404 when there is none. One mutex guards the
 * handler, the recorded requests, the open sockets, the workers and the stop flag. The destructor
 * unblocks each thread before joining it.
 */
#pragma once

// A loopback HTTPS/1.1 server for tests, with its own certificate authority made at start.
//
//   LoopbackHttpsServer server(folder);            // CA and certificate in `folder`
//   server.setHandler([](const HttpsRequest& r) { return HttpsAnswer{200, {}, "body"}; });
//   client: server.url("/path"), trusting server.caFile()
//   server.requests()                               // what arrived, in order
//
// The certificate names 127.0.0.1 and localhost. Every connection carries one request and
// is served on a thread of its own, so a stalled answer does not hold up the next one.
// Answers can be scripted byte for byte: chunked bodies, connections cut mid-body, pauses
// mid-body, raw heads. `rangeAnswer` serves a byte string honouring "Range: bytes=N-".
// Header-only; link OpenSSL's libssl and libcrypto.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace stagora::testing {

// Filled by readRequest from the request line and head; the HTTP version is read past and not
// kept.
struct HttpsRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
    std::string body;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (key.size() == name.size() &&
                std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                return value;
            }
        }
        return std::nullopt;
    }
};

struct HttpsAnswer {
    // stallAfter, stallFor and rawHead have no constructor parameter; they are set on the object
    // after it is built.
    HttpsAnswer(int status = 200, std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {},
                bool chunked = false, bool omitContentLength = false, std::optional<std::size_t> cutAfter = std::nullopt)
        : status(status), headers(std::move(headers)), body(std::move(body)), chunked(chunked),
          omitContentLength(omitContentLength), cutAfter(cutAfter) {}

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Send the body in chunked transfer coding instead of with Content-Length.
    bool chunked = false;
    // Leave out Content-Length (a body then ends with the connection).
    bool omitContentLength = false;
    // Close the connection after this many body bytes.
    std::optional<std::size_t> cutAfter;
    // Pause this long after `stallAfter` body bytes (a stop of the server ends the pause).
    std::optional<std::size_t> stallAfter;
    // Used only when stallAfter is set and lies before the last body byte sent.
    std::chrono::milliseconds stallFor{0};
    // When set, sent instead of the status line and headers (ending with the blank line).
    std::optional<std::string> rawHead;
};

class LoopbackHttpsServer {
public:
    using Handler = std::function<HttpsAnswer(const HttpsRequest&)>;

    // The certificates must exist before the TLS context, which loads the leaf certificate and
    // key. The zeroed address has port 0, so the kernel picks a free port, which getsockname reads
    // back. The acceptor starts last, once port_ and the context are set.
    explicit LoopbackHttpsServer(const std::filesystem::path& folder, Handler handler = {})
        : handler_(std::move(handler)), caFile_(folder / "loopback-ca.pem") {
        // A client that hangs up mid-answer must not end the test program.
        std::signal(SIGPIPE, SIG_IGN);
        makeCertificates();
        context_ = SSL_CTX_new(TLS_server_method());
        if (!context_ || SSL_CTX_use_certificate(context_, leaf_) != 1 || SSL_CTX_use_PrivateKey(context_, leafKey_) != 1) {
            throw std::runtime_error("loopback HTTPS server: TLS set-up failed");
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
            throw std::runtime_error("loopback HTTPS server cannot listen");
        }
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    // stopping_ is set under the lock so that acceptLoop and pause see it. Shutting down the open
    // sockets ends blocked reads and writes in workers, notify_all ends stalls, and shutting down
    // the listener makes accept4 fail so acceptLoop returns. The acceptor is joined first so no
    // worker is added during the joins.
    ~LoopbackHttpsServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        wake_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (auto& worker : workers_) worker.join();
        ::close(listener_);
        SSL_CTX_free(context_);
        X509_free(ca_);
        X509_free(leaf_);
        EVP_PKEY_free(caKey_);
        EVP_PKEY_free(leafKey_);
    }

    LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
    LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

    // serve copies the handler under the lock before calling it, so a new handler affects only
    // requests read after this call.
    void setHandler(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    unsigned short port() const { return port_; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    std::string localhostURL(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }
    // The PEM file of the certificate authority that signed the server's certificate.
    const std::filesystem::path& caFile() const { return caFile_; }

    // Returns a copy, so the caller can read it while workers keep appending.
    std::vector<HttpsRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void clearRequests() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

    // 206 with Content-Range for "Range: bytes=N-" inside the content, 416 past its end,
    // 200 with the whole content without a Range header.
    static HttpsAnswer rangeAnswer(const std::string& content, const HttpsRequest& request) {
        auto range = request.header("Range");
        if (!range) return HttpsAnswer{200, {}, content};
        unsigned long long first = 0;
        char dash = 0;
        if (std::sscanf(range->c_str(), "bytes=%llu%c", &first, &dash) != 2 || dash != '-') return HttpsAnswer{400, {}, ""};
        if (first >= content.size()) {
            return HttpsAnswer{416, {{"Content-Range", "bytes */" + std::to_string(content.size())}}, ""};
        }
        return HttpsAnswer{206,
                           {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(content.size() - 1) + "/" +
                                                  std::to_string(content.size())}},
                           content.substr(first)};
    }

private:
    // Each call makes a new P-256 elliptic-curve key; a failure throws out of the constructor.
    static EVP_PKEY* newKey() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        if (!key) throw std::runtime_error("loopback HTTPS server: key generation failed");
        return key;
    }

    // issuer is passed so that key-identifier extensions can be derived: the leaf's authority key
    // identifier comes from the CA's subject key identifier.
    static void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (!extension) throw std::runtime_error("loopback HTTPS server: bad extension");
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }

    // Version value 2 means an X.509 v3 certificate, which extensions require. Validity runs from
    // an hour before now to a day after, so a client whose clock is slightly behind still accepts
    // it. The issuer name and the signature are left to the caller.
    static X509* newCertificate(EVP_PKEY* key, const char* commonName, long serial) {
        X509* certificate = X509_new();
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
        return certificate;
    }

    // The CA is self-issued and self-signed, and the leaf is signed by the CA key. Only the CA
    // certificate goes to caFile_, which is overwritten at each start; both private keys stay in
    // memory.
    void makeCertificates() {
        caKey_ = newKey();
        ca_ = newCertificate(caKey_, "Stagora Loopback Test CA", 1);
        X509_set_issuer_name(ca_, X509_get_subject_name(ca_));
        addExtension(ca_, ca_, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(ca_, ca_, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(ca_, ca_, NID_subject_key_identifier, "hash");
        if (X509_sign(ca_, caKey_, EVP_sha256()) == 0) throw std::runtime_error("loopback HTTPS server: CA signing failed");

        leafKey_ = newKey();
        leaf_ = newCertificate(leafKey_, "localhost", 2);
        X509_set_issuer_name(leaf_, X509_get_subject_name(ca_));
        addExtension(leaf_, ca_, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(leaf_, ca_, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(leaf_, ca_, NID_ext_key_usage, "serverAuth");
        addExtension(leaf_, ca_, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        // keyid:always needs the subject key identifier already added to the CA above.
        addExtension(leaf_, ca_, NID_authority_key_identifier, "keyid:always");
        if (X509_sign(leaf_, caKey_, EVP_sha256()) == 0) throw std::runtime_error("loopback HTTPS server: signing failed");

        FILE* out = std::fopen(caFile_.c_str(), "w");
        if (!out) throw std::runtime_error("loopback HTTPS server: cannot write the CA file");
        PEM_write_X509(out, ca_);
        std::fclose(out);
    }

    // The lock is taken after accept4 returns, so a connection accepted during stop is closed, not
    // served. A failed accept while still running is retried. Each fd joins open_ before its
    // worker starts, so the destructor can always shut it down.
    void acceptLoop() {
        while (true) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard lock(mutex_);
            if (stopping_) {
                if (fd >= 0) ::close(fd);
                return;
            }
            if (fd < 0) continue;
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Sleeps unless the server stops meanwhile; false when it stopped.
    bool pause(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex_);
        return !wake_.wait_for(lock, duration, [this] { return stopping_; });
    }

    // SSL_write takes an int length, so bytes go in pieces of at most 64 KiB. A partial write
    // continues with the rest, and any failure gives false.
    static bool writeAll(SSL* ssl, std::string_view bytes) {
        while (!bytes.empty()) {
            int written = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 16)));
            if (written <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    }

    // Reads one request: head up to the blank line, then Content-Length bytes of body.
    static std::optional<HttpsRequest> readRequest(SSL* ssl) {
        std::string data;
        char buffer[16384];
        std::size_t headEnd;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            if (data.size() > (1 << 20)) return std::nullopt;
            int got = SSL_read(ssl, buffer, sizeof buffer);
            if (got <= 0) return std::nullopt;
            data.append(buffer, static_cast<std::size_t>(got));
        }
        HttpsRequest request;
        std::size_t lineEnd = data.find("\r\n");
        const std::string requestLine = data.substr(0, lineEnd);
        const std::size_t space1 = requestLine.find(' ');
        const std::size_t space2 = requestLine.find(' ', space1 + 1);
        // A request line without two spaces yields no request, so serve records nothing and sends
        // no answer.
        if (space1 == std::string::npos || space2 == std::string::npos) return std::nullopt;
        request.method = requestLine.substr(0, space1);
        request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
        std::size_t at = lineEnd + 2;
        std::size_t contentLength = 0;
        while (at < headEnd) {
            std::size_t end = data.find("\r\n", at);
            const std::string line = data.substr(at, end - at);
            at = end + 2;
            const std::size_t colon = line.find(':');
            // Lines without a colon are skipped; leading spaces of a value are removed and
            // trailing ones kept.
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers.emplace_back(line.substr(0, colon), value);
        }
        if (auto length = request.header("Content-Length")) contentLength = std::stoull(*length);
        request.body = data.substr(headEnd + 4);
        // Reads until at least Content-Length body bytes are present; without that header, the
        // body is whatever arrived with the head.
        while (request.body.size() < contentLength) {
            int got = SSL_read(ssl, buffer, sizeof buffer);
            if (got <= 0) return std::nullopt;
            request.body.append(buffer, static_cast<std::size_t>(got));
        }
        return request;
    }

    // Every scripted head carries Connection: close, because one connection serves one request.
    // rawHead replaces the whole head, but the body is still sent under the chunked and cut
    // settings. Example: a 10-byte body with stallAfter 2 and cutAfter 4 sends bytes 0 to 1,
    // pauses, sends bytes 2 to 3, and ends without a TLS shutdown.
    void answer(SSL* ssl, const HttpsAnswer& reply) {
        std::string head;
        if (reply.rawHead) {
            head = *reply.rawHead;
        } else {
            head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nConnection: close\r\n";
            for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
            if (reply.chunked) {
                head += "Transfer-Encoding: chunked\r\n";
            } else if (!reply.omitContentLength) {
                head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            }
            head += "\r\n";
        }
        if (!writeAll(ssl, head)) return;
        const std::size_t limit = std::min(reply.body.size(), reply.cutAfter.value_or(reply.body.size()));
        std::size_t sent = 0;
        auto sendPiece = [&](std::size_t until) {
            while (sent < until) {
                const std::size_t piece = std::min<std::size_t>(until - sent, 1 << 16);
                std::string_view bytes(reply.body.data() + sent, piece);
                if (reply.chunked) {
                    char size[32];
                    // Chunk sizes are written in hex, so a 300-byte piece is headed "12c".
                    std::snprintf(size, sizeof size, "%zx\r\n", piece);
                    if (!writeAll(ssl, size) || !writeAll(ssl, bytes) || !writeAll(ssl, "\r\n")) return false;
                } else if (!writeAll(ssl, bytes)) {
                    return false;
                }
                sent += piece;
            }
            return true;
        };
        // A stall at or past the limit is skipped, so a stall always falls inside what is sent.
        if (reply.stallAfter && *reply.stallAfter < limit) {
            if (!sendPiece(*reply.stallAfter) || !pause(reply.stallFor)) return;
        }
        if (!sendPiece(limit)) return;
        if (reply.cutAfter && *reply.cutAfter < reply.body.size()) return;  // cut: no orderly end
        // The zero-size chunk ends a chunked body; SSL_shutdown then sends the TLS close alert
        // before serve closes the socket.
        if (reply.chunked) writeAll(ssl, "0\r\n\r\n");
        SSL_shutdown(ssl);
    }

    // The 10-second receive timeout bounds how long a silent client holds a worker. The handler
    // runs outside the lock, so a slow handler does not block other connections. The fd leaves
    // open_ and is closed under the lock, so the destructor never shuts down a descriptor number
    // that has since been reused.
    void serve(int fd) {
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            if (auto request = readRequest(ssl)) {
                Handler handler;
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(*request);
                    handler = handler_;
                }
                answer(ssl, handler ? handler(*request) : HttpsAnswer{404, {}, ""});
            }
        }
        SSL_free(ssl);
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
        ::close(fd);
    }

    // Guarded by mutex_, as are requests_, open_, workers_ and stopping_.
    Handler handler_;
    std::filesystem::path caFile_;
    EVP_PKEY* caKey_ = nullptr;
    EVP_PKEY* leafKey_ = nullptr;
    X509* ca_ = nullptr;
    X509* leaf_ = nullptr;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    // Sockets of connections still being served, kept so the destructor can shut them down.
    std::vector<int> open_;
    // One thread per accepted connection; none is joined before the destructor.
    std::list<std::thread> workers_;
    std::vector<HttpsRequest> requests_;
};

}  // namespace stagora::testing
