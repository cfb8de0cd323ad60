/*
 * Repeats ranged transfers until the partial file holds exactly totalBytes. run copies the record
 * and the progress callback into shared pointers that the pool work keeps alive, then prepares the
 * partial file. It then loops: obtain or renew the link, run one blocking RangeTransfer on the
 * pool, act on its Outcome, and pause before the next try. The size on disk, not any count from
 * the transfer, sets the next offset and decides completion.
 */
#include "Modules/ResumableModuleDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "Modules/OptionalModuleError.h"
#include "Modules/OptionalModuleFiles.h"
#include "Platform/CoreLoop.h"
#include "Platform/FileDescriptor.h"

namespace stagora {

namespace {

[[noreturn]] void throwFileError(const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error("partial download", path, std::error_code(errno, std::generic_category()));
}

// The partial file is made only after the path was found free of links, exclusively and
// without following a link, so that nothing placed there can redirect the write.
void prepare(const std::filesystem::path& partial, std::int64_t totalBytes) {
    OptionalModuleFiles::assertNoLinks(partial);
    // O_EXCL creates the file only when none exists; an existing file is reopened below under the
    // same link and FIFO guards.
    FileDescriptor fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        // Any failure other than an existing file, a link at the path for instance, is refused.
        if (errno != EEXIST) throw OptionalModuleError::unsafePath();
        fd = FileDescriptor(::open(partial.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) throw OptionalModuleError::unsafePath();
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        throw OptionalModuleError::unsafePath();
    }
    // A file longer than expected cannot be a prefix of the download, so it is emptied; a shorter
    // one is kept as the resume point.
    if (status.st_size > totalBytes && ::ftruncate(fd.get(), 0) != 0) throwFileError(partial);
}

std::int64_t sizeOf(const std::filesystem::path& partial) {
    struct stat status {};
    // lstat refuses a link in place of the file, and a missing file counts as 0 bytes, so the
    // download starts from zero.
    if (::lstat(partial.c_str(), &status) != 0) {
        if (errno == ENOENT) return 0;
        throwFileError(partial);
    }
    if (!S_ISREG(status.st_mode)) throw OptionalModuleError::unsafePath();
    return status.st_size;
}

// Empties the file after a restart Outcome, so the next try resumes from offset 0.
void empty(const std::filesystem::path& partial) {
    FileDescriptor fd(::open(partial.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw OptionalModuleError::unsafePath();
    if (::ftruncate(fd.get(), 0) != 0) throwFileError(partial);
}

}  // namespace

std::vector<std::chrono::steady_clock::duration> ResumableModuleDownload::defaultRetryDelays() {
    using std::chrono::seconds;
    // Five pauses. Because the counter resets on any progress, a download fails only after a sixth
    // consecutive try that adds no bytes.
    return {seconds(1), seconds(2), seconds(5), seconds(10), seconds(20)};
}

ResumableModuleDownload ResumableModuleDownload::make(
    const OptionalModulePackage& package, std::filesystem::path partial,
    std::function<asio::awaitable<ModuleDownloadLink>(OptionalModulePackage)> link, asio::thread_pool& pool,
    DownloadConfiguration configuration) {
    ResumableModuleDownload download;
    download.totalBytes = package.downloadBytes;
    download.partial = std::move(partial);
    // The package is captured by value, so every renewal asks for the same package.
    download.link = [link, package]() { return link(package); };
    download.pool = &pool;
    download.configuration = std::move(configuration);
    return download;
}

asio::awaitable<void> ResumableModuleDownload::run(RangeTransfer::Progress progress) const {
    // Everything the transfers use is copied, so that the record may go away while they run.
    const auto shared = std::make_shared<const ResumableModuleDownload>(*this);
    const auto reporter = std::make_shared<const RangeTransfer::Progress>(std::move(progress));
    const std::int64_t total = shared->totalBytes;
    prepare(shared->partial, total);
    std::optional<ModuleDownloadLink> link;
    std::int64_t offset = sizeOf(shared->partial);
    std::size_t attempt = 0;
    while (offset != total) {
        co_await throwIfCancelled();
        // Renews when no link is held or when expiry is within the margin. A link that expires in
        // 45 s against a 60 s margin is replaced before the request.
        if (!link || link->expiresAt - shared->now() <= linkRenewalMargin) {
            link.reset();
            ModuleDownloadLink fresh = co_await shared->link();
            link = std::move(fresh);
        }
        const std::string url = link->url;
        // Captures copies of the shared state and of the offset, so the pool work does not depend
        // on this coroutine frame.
        auto work = [shared, reporter, url, offset](const std::atomic<bool>& stop) {
            return RangeTransfer::run(url, offset, shared->totalBytes, shared->partial, shared->configuration, *reporter, stop);
        };
        RangeTransfer::Outcome outcome = RangeTransfer::Outcome::retry;
        bool corrupt = false;
        try {
            outcome = co_await runBlocking(*shared->pool, std::move(work));
        } catch (const OptionalModuleError& error) {
            // Only corruptPackage is handled here; every other error propagates with the partial
            // file kept.
            if (error.value() != OptionalModuleError::Case::corruptPackage) throw;
            corrupt = true;
        }
        if (corrupt) {
            ::unlink(shared->partial.c_str());
            throw OptionalModuleError::corruptPackage();
        }
        const std::int64_t current = sizeOf(shared->partial);
        // A clean transfer that ended short of the total goes through the retry accounting.
        if (outcome == RangeTransfer::Outcome::finished && current == total) co_return;
        if (outcome == RangeTransfer::Outcome::linkRejected) link.reset();
        if (outcome == RangeTransfer::Outcome::restart) empty(shared->partial);
        // Any growth resets to the first pause. With delays of 1, 2, 5, 10 and 20 s, fruitless
        // tries wait 1, 2, 5, 10 and 20 s, and the sixth throws downloadFailed.
        attempt = current > offset ? 1 : attempt + 1;
        if (attempt > shared->retryDelays.size()) throw OptionalModuleError::downloadFailed();
        const auto delay = shared->retryDelays[attempt - 1];
        if (shared->sleep) {
            co_await shared->sleep(delay);
        } else {
            co_await sleepFor(delay);
        }
        // Re-read because a restart may have emptied the file.
        offset = sizeOf(shared->partial);
    }
}

}  // namespace stagora
