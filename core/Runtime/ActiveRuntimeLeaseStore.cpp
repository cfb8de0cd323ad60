#include "Runtime/ActiveRuntimeLeaseStore.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Generated/GeneratedRuntimeContours.h"
#include "Models/ApplicationPaths.h"
#include "Models/PackagedRuntimeBuildIdentity.h"
#include "Platform/AtomicFileWriter.h"
#include "Platform/BoundedFileReader.h"
#include "Platform/ProcessStartTime.h"
#include "Platform/ProcessTable.h"
#include "Runtime/RuntimeSupervisorError.h"
#include "Support/ConstantTime.h"
#include "Support/ISO8601.h"
#include "Support/JSONWriter.h"
#include "Support/StrictJSON.h"

namespace stagora {

namespace fs = std::filesystem;
namespace Lease = GeneratedRuntimeContours::ActiveRuntimeLease;

namespace {

[[noreturn]] void unavailable() {
    throw RuntimeSupervisorError(RuntimeSupervisorError::Case::activeRuntimeLeaseUnavailable);
}

using Instant = ISO8601::Instant;
using ActiveRuntimeLeaseStoreTimePoint = std::chrono::system_clock::time_point;

// Documents carry instants of years 0001-9999 in milliseconds; the clock's nanosecond
// time points span only about 1678-2262, so an instant turned into one overflows. Every
// comparison is therefore made in milliseconds, the clock's time rounded the way that
// keeps each comparison exact.
Instant millisecondsDown(ActiveRuntimeLeaseStoreTimePoint time) { return std::chrono::floor<std::chrono::milliseconds>(time); }
Instant millisecondsUp(ActiveRuntimeLeaseStoreTimePoint time) { return std::chrono::ceil<std::chrono::milliseconds>(time); }

// A file time in milliseconds, held to what milliseconds can count.
Instant fileTime(const timespec& time) {
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
    const std::int64_t seconds = std::clamp<std::int64_t>(time.tv_sec, -limit, limit);
    return Instant(std::chrono::milliseconds(seconds * 1000 + time.tv_nsec / 1000000));
}

// An instant moved by a span, held at the ends of what milliseconds count instead of wrapping:
// file times reach those ends (tmpfs and btrfs keep a modification time of any 64-bit second).
Instant saturatingAdd(Instant at, std::chrono::milliseconds span) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(at.time_since_epoch().count(), span.count(), &sum)) {
        sum = span.count() > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return Instant(std::chrono::milliseconds(sum));
}

bool inPortRange(std::int64_t port) { return port >= 1 && port <= 65535; }
bool inPortRange(const std::optional<std::int64_t>& port) { return !port || inPortRange(*port); }

bool isLeaseToken(const std::string& token) {
    if (token.size() != 43) return false;
    for (char c : token) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

bool isPrivateRegularFile(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The process's argument vector joined by spaces, as a process listing shows it.
std::optional<std::string> commandLine(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    auto text = BoundedFileReader::readUpTo(file.get(), 1 << 20);
    if (!text) return std::nullopt;
    while (!text->empty() && text->back() == '\0') text->pop_back();
    for (char& c : *text) {
        if (c == '\0') c = ' ';
    }
    return text;
}

std::optional<std::string> executablePath(pid_t pid) {
    auto target = ProcessTable::executablePath(pid);
    // A program replaced on disk while it runs (an update) is still that program.
    constexpr std::string_view deleted = " (deleted)";
    if (target && target->ends_with(deleted)) target->resize(target->size() - deleted.size());
    return target;
}

// The process may be signalled (or exists under another user) and has not ended: a
// zombie no longer runs anything.
bool processExists(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    const ProcessLookup lookup = ProcessTable().read(pid);
    return !(lookup.kind == ProcessLookup::Kind::gone || (lookup.kind == ProcessLookup::Kind::found && lookup.stat.hasEnded()));
}

// The content of a lock written by a party of the protocol.
struct LockContent {
    std::int64_t pid;
    ISO8601::Instant issuedAt;
};

std::optional<LockContent> parseLock(const nlohmann::json& document) {
    if (!StrictJSON::hasExactKeys(document, {"version", "pid", "issuedAt"})) return std::nullopt;
    const auto version = StrictJSON::integer(document, "version");
    const auto pid = StrictJSON::integer(document, "pid");
    const std::string* issued = StrictJSON::string(document, "issuedAt");
    if (!version || *version != 1 || !pid || *pid < 2 || *pid > 2147483647 || !issued) return std::nullopt;
    const auto issuedAt = ISO8601::parseWithMilliseconds(*issued);
    if (!issuedAt) return std::nullopt;
    return LockContent{*pid, *issuedAt};
}

}  // namespace

ActiveRuntimeLeaseStore::ActiveRuntimeLeaseStore(fs::path root)
    : ActiveRuntimeLeaseStore(std::move(root), &ActiveRuntimeLeaseStore::isExpectedRuntimeProcess) {}

ActiveRuntimeLeaseStore::ActiveRuntimeLeaseStore(fs::path root, ProcessValidator processValidator, Clock clock)
    : root_(standardizedPath(root)), processValidator_(std::move(processValidator)), clock_(std::move(clock)) {}

fs::path ActiveRuntimeLeaseStore::leasePath() const { return root_ / std::string(Lease::filename); }

bool ActiveRuntimeLeaseStore::isValid(const ActiveRuntimeLeasePayload& p, TimePoint now) {
    using GeneratedRuntimeContours::RuntimeProtocol::activeRuntimeLeaseVersion;
    using GeneratedRuntimeContours::RuntimeProtocol::bridgeProtocolVersion;
    if (p.version != activeRuntimeLeaseVersion) return false;
    if (p.generation < 1) return false;
    if (p.runtimeKind != "development" && p.runtimeKind != "public") return false;
    if (p.runtimeContour != (p.runtimeKind == "development" ? "development" : "packaged")) return false;
    if (p.pid < 2) return false;
    if (p.bridgeProtocolVersion != bridgeProtocolVersion) return false;
    if (!PackagedRuntimeBuildIdentity::isBuildHash(p.runtimeBuildHash) ||
        !PackagedRuntimeBuildIdentity::isBuildHash(p.bridgeBuildHash)) {
        return false;
    }
    if (!isLeaseToken(p.leaseToken)) return false;
    // The reader accepts only the one form the writer produces.
    const auto started = ISO8601::parseWithMilliseconds(p.processStartedAt);
    const auto issued = ISO8601::parseWithMilliseconds(p.issuedAt);
    const auto expires = ISO8601::parseWithMilliseconds(p.expiresAt);
    if (!started || !issued || !expires) return false;
    if (*started > *issued) return false;
    if (*issued > millisecondsDown(now) + allowedClockLead) return false;
    if (*expires <= *issued || *expires - *issued > std::chrono::milliseconds(Lease::ttlMs)) return false;
    return inPortRange(p.ports.web) && inPortRange(p.ports.api) && inPortRange(p.ports.secureApi) &&
           inPortRange(p.ports.lyricsWorker) && inPortRange(p.ports.cue);
}

bool ActiveRuntimeLeaseStore::isExpectedRuntimeProcess(const ActiveRuntimeLeasePayload& payload) {
    if (!processExists(payload.pid)) return false;
    const auto command = commandLine(payload.pid);
    if (payload.runtimeKind == "development") {
        return command && command->find(developmentProcessMarker) != std::string::npos;
    }
    if (payload.runtimeKind == "public") {
        if (auto executable = executablePath(payload.pid); executable && executable->ends_with(publicProcessMarker)) {
            return true;
        }
        return command && command->find(publicProcessMarker) != std::string::npos;
    }
    return false;
}

void ActiveRuntimeLeaseStore::ensureSecureRoot() {
    struct stat status {};
    if (::lstat(root_.c_str(), &status) != 0 && errno == ENOENT) createDirectories(root_, 0700);
    if (::lstat(root_.c_str(), &status) != 0 || status.st_uid != ::geteuid() || !S_ISDIR(status.st_mode)) unavailable();
    if (::chmod(root_.c_str(), 0700) != 0) {
        throw fs::filesystem_error("cannot secure the bridge folder", root_, std::error_code(errno, std::generic_category()));
    }
}

std::optional<std::string> ActiveRuntimeLeaseStore::readSecureLeaseData() {
    BoundedFileReader::Rules rules;
    rules.maximumBytes = Lease::maximumBytes;
    rules.minimumBytes = 1;
    rules.owner = BoundedFileReader::Owner::effectiveUser;
    rules.forbiddenModeBits = 077;
    auto result = BoundedFileReader::read(leasePath(), rules);
    if (result) return std::move(result.bytes);
    if (*result.failure == BoundedFileReader::Failure::missing) return std::nullopt;
    unavailable();
}

std::optional<ActiveRuntimeLeasePayload> ActiveRuntimeLeaseStore::readValidated(TimePoint now) {
    auto bytes = readSecureLeaseData();
    if (!bytes) return std::nullopt;
    auto payload = ActiveRuntimeLeasePayload::decode(*bytes);
    if (!payload || !isValid(*payload, now)) return std::nullopt;
    return payload;
}

void ActiveRuntimeLeaseStore::writeAtomic(const ActiveRuntimeLeasePayload& payload) {
    const std::string bytes = payload.encoded();
    if (static_cast<std::int64_t>(bytes.size()) > Lease::maximumBytes) unavailable();
    AtomicFileWriter::Options options;
    options.mode = 0600;
    AtomicFileWriter::write(bytes, leasePath(), ".active-runtime." + UUID::random().uuidString() + ".tmp", options);
}

std::optional<FileDescriptor> ActiveRuntimeLeaseStore::acquireClaimLock(const fs::path& lock) {
    FileDescriptor fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        if (errno == EEXIST) return std::nullopt;
        unavailable();
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !isPrivateRegularFile(status) || ::fchmod(fd.get(), 0600) != 0) {
        removeClaimLockIfOwned(lock, fd);
        unavailable();
    }
    nlohmann::json content;
    content["version"] = 1;
    content["pid"] = static_cast<std::int64_t>(::getpid());
    content["issuedAt"] = ISO8601::formatWithMilliseconds(clock_());
    const std::string text = JSONWriter::sorted(content) + "\n";
    if (static_cast<std::int64_t>(text.size()) > maximumLockBytes || AtomicFileWriter::writeAll(fd.get(), text) != 0 ||
        ::fsync(fd.get()) != 0) {
        removeClaimLockIfOwned(lock, fd);
        unavailable();
    }
    return fd;
}

bool ActiveRuntimeLeaseStore::recoverStaleClaimLock(const fs::path& lock) {
    // The moment recovery begins, not the caller's time.
    const TimePoint now = clock_();
    struct stat first {};
    if (::lstat(lock.c_str(), &first) != 0) return errno == ENOENT;
    if (!isPrivateRegularFile(first) || first.st_size > maximumLockBytes) return false;
    FileDescriptor fd(::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return errno == ENOENT;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !isPrivateRegularFile(opened) || opened.st_size > maximumLockBytes ||
        !sameFile(first, opened)) {
        return false;
    }
    auto bytes = BoundedFileReader::readUpTo(fd.get(), static_cast<std::size_t>(maximumLockBytes));
    if (!bytes) return false;

    auto document = StrictJSON::tryParse(*bytes, static_cast<std::size_t>(maximumLockBytes));
    if (!document || !document->is_object()) {
        // Empty or unparsable: a holder that died between creating and writing it.
        // It carries no time of its own, so its age is its modification time. A holder
        // writes its lock right after creating it, dated by the shared clock: one dated
        // further ahead than clocks disagree was not made by a holder now at work, and
        // waiting for that date would keep every claim out until then.
        const Instant modified = fileTime(opened.st_mtim);
        const bool ahead = modified > saturatingAdd(millisecondsUp(now), allowedClockLead);
        if (!ahead && millisecondsUp(now) <= saturatingAdd(modified, staleLockAge)) return false;
    } else {
        // A lock of another form (another version, other members) is never taken for stale.
        const auto content = parseLock(*document);
        if (!content) return false;
        if (millisecondsUp(now) <= content->issuedAt + staleLockAge) return false;
        const pid_t holder = static_cast<pid_t>(content->pid);
        if (processExists(holder)) {
            // A live process that began after the lock was written cannot have written
            // it: its identifier was reused after the holder died.
            const ProcessLookup lookup = ProcessTable().read(holder);
            if (lookup.kind != ProcessLookup::Kind::found) return false;
            const auto started = ProcessStartTime::fromStartTicks(lookup.stat.startTicks);
            if (!started || millisecondsUp(*started) <= content->issuedAt) return false;
        }
    }

    struct stat again {};
    if (::lstat(lock.c_str(), &again) != 0 || !isPrivateRegularFile(again) || !sameFile(first, again)) return false;
    if (::unlink(lock.c_str()) == 0) return true;
    return errno == ENOENT;
}

void ActiveRuntimeLeaseStore::removeClaimLockIfOwned(const fs::path& lock, const FileDescriptor& descriptor) {
    struct stat mine {}, named {};
    if (::fstat(descriptor.get(), &mine) == 0 && ::lstat(lock.c_str(), &named) == 0 && sameFile(mine, named)) {
        ::unlink(lock.c_str());
    }
}

void ActiveRuntimeLeaseStore::withClaimLock(const std::function<void()>& body) {
    ensureSecureRoot();
    const fs::path lock = lockPath();
    std::optional<FileDescriptor> held = acquireClaimLock(lock);
    if (!held) {
        if (recoverStaleClaimLock(lock)) held = acquireClaimLock(lock);
        if (!held) unavailable();
    }
    try {
        body();
    } catch (...) {
        removeClaimLockIfOwned(lock, *held);
        throw;
    }
    removeClaimLockIfOwned(lock, *held);
}

void ActiveRuntimeLeaseStore::claim(const ActiveRuntimeLeasePayload& payload, TimePoint now) {
    withClaimLock([&] {
        const auto existing = readValidated(now);
        if (existing) {
            const auto expires = ISO8601::parseWithMilliseconds(existing->expiresAt);
            if (expires && *expires > millisecondsDown(now) && processValidator_(*existing)) {
                throw RuntimeSupervisorError::activeRuntimeLeaseConflict(existing->runtimeKind, existing->pid);
            }
        }
        writeAtomic(payload);
    });
}

void ActiveRuntimeLeaseStore::renew(const ActiveRuntimeLeasePayload& payload, TimePoint now) {
    withClaimLock([&] {
        const auto existing = readValidated(now);
        if (!existing || !ConstantTime::equal(existing->leaseToken, payload.leaseToken)) {
            throw RuntimeSupervisorError(RuntimeSupervisorError::Case::activeRuntimeLeaseOwnershipLost);
        }
        writeAtomic(payload);
    });
}

void ActiveRuntimeLeaseStore::release(const std::string& token, TimePoint now) noexcept {
    try {
        withClaimLock([&] {
            std::optional<ActiveRuntimeLeasePayload> existing;
            try {
                existing = readValidated(now);
            } catch (...) {
                return;
            }
            if (existing && ConstantTime::equal(existing->leaseToken, token)) {
                std::error_code ignored;
                fs::remove(leasePath(), ignored);
            }
        });
    } catch (...) {
        // A failed release leaves the lease to expire within its time to live.
    }
}

}  // namespace stagora
