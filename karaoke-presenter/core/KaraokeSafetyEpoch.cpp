#include "KaraokeSafetyEpoch.h"

#include "KaraokeSafetyProtocolError.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace stagora {

namespace {

KaraokeSafetyProtocolError systemFailure(int error) {
    return KaraokeSafetyProtocolError::unavailable(std::string("Native safety generation cell unavailable: ") +
                                                   std::strerror(error) + ".");
}

}  // namespace

std::string KaraokeSafetyEpoch::pathFor(const std::string& sessionID, std::int32_t guardPID) {
    return "/tmp/stagora-karaoke-safety-" + sessionID + "-" + std::to_string(guardPID) + ".epoch";
}

KaraokeSafetyEpoch::KaraokeSafetyEpoch(const std::string& sessionID, std::int32_t guardPID, bool create)
    : path_(pathFor(sessionID, guardPID)), owned_(create) {
    descriptor_ = create ? ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                         : ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor_ < 0) throw systemFailure(errno);

    auto abandon = [&](int error) {
        ::close(descriptor_);
        descriptor_ = -1;
        if (owned_) ::unlink(path_.c_str());
        return error;
    };
    // The creation mode is filtered by the umask; the cell must be exactly 0600 whatever it is.
    if (create && (::fchmod(descriptor_, 0600) != 0 || ::ftruncate(descriptor_, 8) != 0)) {
        throw systemFailure(abandon(errno));
    }
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0 || status.st_uid != ::geteuid() || !S_ISREG(status.st_mode) ||
        (status.st_mode & 07777) != 0600 || status.st_nlink != 1 || status.st_size != 8) {
        abandon(0);
        throw KaraokeSafetyProtocolError::unavailable("Invalid native safety generation cell.");
    }
    inode_ = status.st_ino;
    device_ = status.st_dev;
    void* mapped = ::mmap(nullptr, 8, create ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, descriptor_, 0);
    if (mapped == MAP_FAILED) throw systemFailure(abandon(errno));
    memory_ = static_cast<std::int64_t*>(mapped);
    if (create) std::atomic_ref<std::int64_t>(*memory_).store(0, std::memory_order_seq_cst);
}

KaraokeSafetyEpoch::~KaraokeSafetyEpoch() {
    if (memory_) ::munmap(memory_, 8);
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!owned_) return;
    // Only our own file goes: a cell replaced under the same name by anyone is left alone.
    struct stat status {};
    if (::lstat(path_.c_str(), &status) == 0 && status.st_uid == ::geteuid() && status.st_ino == inode_ &&
        status.st_dev == device_) {
        ::unlink(path_.c_str());
    }
}

std::int64_t KaraokeSafetyEpoch::generation() const {
    // Another process writes the cell; the read must be one untorn 8-byte load between barriers.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::int64_t value = std::atomic_ref<std::int64_t>(*memory_).load(std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return value;
}

std::int64_t KaraokeSafetyEpoch::increment() {
    // A presenter's mapping is read-only; writing through it would crash the process.
    if (!owned_) throw std::logic_error("Only the guard increments its generation cell.");
    return std::atomic_ref<std::int64_t>(*memory_).fetch_add(1, std::memory_order_seq_cst) + 1;
}

}  // namespace stagora
