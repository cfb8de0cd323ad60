/*
 * Performs one HTTPS request for the bytes of a download from a given offset and writes them into
 * the partial file, following redirects only over https on the first link's host.
 * RangeTransfer::run makes a fresh libcurl handle and Attempt for each hop, and libcurl's header,
 * body and progress callbacks share that Attempt through their context pointer. onHeader collects
 * the header lines and, at the blank line that ends a final answer, calls judge. judge either
 * opens the file at 0 or at the offset, or records a Step and aborts. onBody appends bytes and
 * reports progress, and onProgress enforces cancellation and the idle limit. Afterwards run
 * rethrows any parked failure and maps the Step onto an Outcome.
 */
#include "Modules/RangeTransfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "Modules/OptionalModuleError.h"
#include "Platform/FileDescriptor.h"
#include "Platform/HttpClient.h"
#include "Platform/URLParts.h"
#include "Support/Error.h"

namespace stagora {

namespace {

// Accepts only plain decimal digits, at most 18 of them, so the value stays below 10^18 and out *
// 10 cannot overflow; a sign, a space or empty text fails. For example, "4999" yields 4999.
bool parseInt64(std::string_view text, std::int64_t& out) {
    if (text.empty() || text.size() > 18) return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// Opens the partial file for writing without following a link and without blocking on a
// FIFO; it must be the effective user's own regular file.
FileDescriptor openPartial(const std::filesystem::path& partial) {
    FileDescriptor fd(::open(partial.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw OptionalModuleError::unsafePath();
    struct stat status {};
    // The checks use fstat on the opened descriptor rather than the path, so they judge the very
    // file that will be written.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        throw OptionalModuleError::unsafePath();
    }
    return fd;
}

// Records what the header or progress callbacks concluded. With none, run falls back on libcurl's
// result code; redirect is resolved inside run's loop and never reaches the caller.
enum class Step { none, finished, linkRejected, restart, retry, redirect };

// The state one libcurl transfer shares with its callbacks. Its pointer members borrow run's
// arguments and are used only while curl_easy_perform runs.
struct Attempt {
    // Fixed for the attempt.
    std::int64_t offset = 0;
    std::int64_t totalBytes = 0;
    const std::filesystem::path* partial = nullptr;
    const DownloadConfiguration* configuration = nullptr;
    const RangeTransfer::Progress* progress = nullptr;
    const std::atomic<bool>* stop = nullptr;
    CURL* curl = nullptr;

    // What the header judged.
    HttpResponse head;
    // Counts across every answer of the transfer, interim ones included, because it is never
    // reset.
    std::size_t headerBytes = 0;
    Step decided = Step::none;
    // Exceptions must not unwind through libcurl's C callbacks, so they are parked here and
    // rethrown by run after curl_easy_perform returns.
    std::exception_ptr failure;
    std::string redirectTo;

    // While the body arrives.
    FileDescriptor file;
    std::int64_t position = 0;
    std::chrono::steady_clock::time_point lastReport{};
    bool reported = false;
    // Any byte of the answer counts as activity for the idle limit.
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();

    std::optional<std::string> header(std::string_view name) const { return head.header(name); }

    // For a full answer, truncating to 0 drops stale bytes because the whole body follows. For a
    // range, truncating to the offset drops anything beyond the resume point. lseek then places
    // the first write right after the kept bytes.
    void open(std::int64_t at) {
        file = openPartial(*partial);
        if (::ftruncate(file.get(), at) != 0 || ::lseek(file.get(), at, SEEK_SET) != at) {
            throw std::filesystem::filesystem_error("partial download", *partial, std::error_code(errno, std::generic_category()));
        }
        position = at;
    }

    // The whole head has arrived: accept the body or end the try.
    bool judge() {
        // Returning false makes onHeader return 0, which aborts the transfer; decided or failure
        // then tells run why.
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        try {
            if (status == 200) {
                curl_off_t length = -1;
                curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                // A full answer that declares another length is treated as a corrupt package. An
                // unknown length (-1) passes, and onBody's bound still caps the bytes written.
                if (length >= 0 && length != totalBytes) throw OptionalModuleError::corruptPackage();
                open(0);
                return true;
            }
            if (status == 206) {
                auto range = header("Content-Range");
                auto parsed = range ? RangeTransfer::contentRange(*range) : std::nullopt;
                // Only a range that starts exactly at the requested offset and ends at the
                // expected total is accepted. With offset 1000 and total 5000, only "bytes
                // 1000-4999/5000" opens the file; anything else asks for a restart from zero.
                if (parsed && parsed->first == offset && parsed->second == totalBytes) {
                    open(offset);
                    return true;
                }
                decided = Step::restart;
                return false;
            }
            // The server refuses this range, so restart makes the caller empty the partial file.
            if (status == 416) {
                decided = Step::restart;
            } else if (status == 401 || status == 403 || status == 410) {
                decided = Step::linkRejected;
            } else if (status >= 300 && status < 400) {
                // A redirect stays a plain retry unless Location resolves against the effective
                // URL; the scheme and host checks happen later, in run.
                decided = Step::retry;
                auto location = header("Location");
                char* base = nullptr;
                curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &base);
                if (location && base) {
                    if (auto resolved = URLParts::resolve(base, *location)) {
                        redirectTo = *resolved;
                        decided = Step::redirect;
                    }
                }
            } else {
                decided = Step::retry;
            }
        } catch (...) {
            // Errors from open (unsafePath, filesystem_error) or corruptPackage are parked here so
            // that they reach run's caller.
            failure = std::current_exception();
        }
        return false;
    }

    // libcurl hands over one header line per call, with its line ending, for every answer
    // including interim and redirect ones.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
        auto* self = static_cast<Attempt*>(context);
        const std::size_t bytes = size * count;
        self->lastActivity = std::chrono::steady_clock::now();
        self->headerBytes += bytes;
        // Returning 0 aborts the transfer, so an answer whose headers exceed the limit ends as a
        // retry.
        if (self->headerBytes > self->configuration->maximumHeaderBytes) {
            self->decided = Step::retry;
            return 0;
        }
        std::string_view line(data, bytes);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // A status line begins a new answer, so headers left over from an earlier interim or
        // redirect answer are discarded.
        if (line.starts_with("HTTP/")) {
            self->head.headers.clear();
            return bytes;
        }
        if (line.empty()) {
            long status = 0;
            curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 100 && status < 200) return bytes;  // an interim answer; the real one follows
            return self->judge() ? bytes : 0;
        }
        // Lines without a colon are dropped, and values are trimmed of surrounding spaces and
        // tabs.
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            self->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        return bytes;
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
        auto* self = static_cast<Attempt*>(context);
        const std::size_t bytes = size * count;
        if (bytes == 0) return 0;
        self->lastActivity = std::chrono::steady_clock::now();
        // A body that arrives before judge opened the file, or that would run past totalBytes,
        // counts as corrupt. For example, at position 4900 with a total of 5000, a 200-byte chunk
        // would reach 5100 and is refused before anything is written.
        if (!self->file || self->position + static_cast<std::int64_t>(bytes) > self->totalBytes) {
            self->failure = std::make_exception_ptr(OptionalModuleError::corruptPackage());
            return 0;
        }
        std::size_t written = 0;
        while (written < bytes) {
            ssize_t n = ::write(self->file.get(), data + written, bytes - written);
            // An interrupted write is retried, and a short write loops on the remainder. A zero
            // return is reported as EIO so that the loop cannot spin.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int error = n < 0 ? errno : EIO;
                self->failure = std::make_exception_ptr(std::filesystem::filesystem_error(
                    "partial download", *self->partial, std::error_code(error, std::generic_category())));
                return 0;
            }
            written += static_cast<std::size_t>(n);
        }
        self->position += static_cast<std::int64_t>(bytes);
        const auto now = std::chrono::steady_clock::now();
        // Reports the first chunk, the chunk that reaches the total, and otherwise only when
        // progressInterval has passed. With 50 ms, chunks 10 ms apart are reported about every
        // fifth one.
        if (!self->reported || self->position >= self->totalBytes ||
            now - self->lastReport >= self->configuration->progressInterval) {
            self->reported = true;
            self->lastReport = now;
            if (*self->progress) (*self->progress)(self->position);
        }
        return bytes;
    }

    // libcurl calls this at least once a second, also while nothing arrives.
    static int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Attempt*>(context);
        // A nonzero return aborts the transfer; run then checks stop first and throws
        // CancellationError.
        if (self->stop->load()) return 1;
        if (std::chrono::steady_clock::now() - self->lastActivity > self->configuration->idleTimeout) {
            // A stall becomes a retry unless the header has already decided something else.
            if (self->decided == Step::none) self->decided = Step::retry;
            return 1;
        }
        return 0;
    }
};

// Owns one easy handle for a single hop. A null handle from curl_easy_init makes run answer retry.
struct CurlHandle {
    CURL* handle = curl_easy_init();
    ~CurlHandle() {
        if (handle) curl_easy_cleanup(handle);
    }
};

// curl_global_init is not thread-safe, so it runs exactly once before the first handle on any
// thread.
void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Splits on runs of spaces, hyphens and slashes. "bytes 1000-4999/5000" gives the pieces bytes,
// 1000, 4999 and 5000, and the answer (1000, 5000); a "*" or an extra piece fails.
std::optional<std::pair<std::int64_t, std::int64_t>> RangeTransfer::contentRange(std::string_view header) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == '-' || header[at] == '/')) ++at;
        std::size_t start = at;
        while (at < header.size() && header[at] != ' ' && header[at] != '-' && header[at] != '/') ++at;
        if (at > start) pieces.push_back(header.substr(start, at - start));
    }
    if (pieces.size() != 4 || pieces[0] != "bytes") return std::nullopt;
    std::int64_t first, last, complete;
    if (!parseInt64(pieces[1], first) || !parseInt64(pieces[2], last) || !parseInt64(pieces[3], complete)) return std::nullopt;
    // The range must end at the last byte of the resource, so "bytes 1000-1999/5000" is refused.
    if (last < first || complete != last + 1) return std::nullopt;
    return std::pair{first, complete};
}

RangeTransfer::Outcome RangeTransfer::run(const std::string& url, std::int64_t offset, std::int64_t totalBytes,
                                          const std::filesystem::path& partial,
                                          const DownloadConfiguration& configuration, const Progress& progress,
                                          const std::atomic<bool>& stop) {
    initialiseCurl();
    auto linkParts = URLParts::parse(url);
    // Redirect targets are compared with this host, which comes from the first link rather than
    // from the current hop.
    const std::string linkHost = linkParts ? linkParts->bareHost() : std::string();
    std::string current = url;
    // Allows maximumRedirects redirects after the first request: with 10, up to 11 requests, each
    // with a fresh handle and Attempt.
    for (int hop = 0; hop <= configuration.maximumRedirects; ++hop) {
        if (stop.load()) throw CancellationError();
        CurlHandle curl;
        if (!curl.handle) return Outcome::retry;
        Attempt attempt;
        attempt.offset = offset;
        attempt.totalBytes = totalBytes;
        attempt.partial = &partial;
        attempt.configuration = &configuration;
        attempt.progress = &progress;
        attempt.stop = &stop;
        attempt.curl = curl.handle;

        CURL* h = curl.handle;
        curl_slist* headers = nullptr;
        const std::string range = "Range: bytes=" + std::to_string(offset) + "-";
        // From offset 0 no Range header is sent, so a full 200 answer is expected.
        if (offset > 0) headers = curl_slist_append(headers, range.c_str());
        curl_easy_setopt(h, CURLOPT_URL, current.c_str());
        // Only https is allowed, and libcurl's own redirect following is off, so every hop passes
        // through run's host check.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for its timeouts, which matters on pool threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (configuration.caFile) curl_easy_setopt(h, CURLOPT_CAINFO, configuration.caFile->c_str());
        const long idleMs = static_cast<long>(configuration.idleTimeout.count());
        // The idle limit also serves as the connect timeout; once connected, onProgress measures
        // idleness.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, idleMs);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(configuration.resourceTimeout.count()));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Attempt::onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &attempt);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Attempt::onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &attempt);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Attempt::onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &attempt);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        const CURLcode code = curl_easy_perform(h);
        curl_slist_free_all(headers);
        // Closes the partial file before returning, so the caller measures or empties it with no
        // descriptor of this hop still open.
        attempt.file.reset();

        // Cancellation is checked before any parked failure, so a stop always surfaces as
        // CancellationError.
        if (stop.load()) throw CancellationError();
        if (attempt.failure) std::rethrow_exception(attempt.failure);
        switch (attempt.decided) {
        case Step::linkRejected: return Outcome::linkRejected;
        case Step::restart: return Outcome::restart;
        case Step::retry: return Outcome::retry;
        case Step::redirect: {
            auto target = URLParts::parse(attempt.redirectTo);
            // A redirect that leaves https or the first link's host ends the try as a retry
            // instead of being followed.
            if (!target || target->scheme != "https" || target->bareHost() != linkHost) return Outcome::retry;
            current = attempt.redirectTo;
            continue;
        }
        case Step::none:
        case Step::finished:
            break;
        }
        // With nothing decided, a libcurl error such as a timeout or dropped connection becomes a
        // retry. finished only says the transfer ended cleanly, and the caller still checks the
        // size on disk.
        return code == CURLE_OK ? Outcome::finished : Outcome::retry;
    }
    // Reached when every hop answered with a redirect.
    return Outcome::retry;  // too many redirects
}

}  // namespace stagora
