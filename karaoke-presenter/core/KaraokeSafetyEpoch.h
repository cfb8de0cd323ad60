#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace stagora {

// The session's generation cell: an 8-byte file the guard creates and maps writable and that
// presenters map read-only. Incrementing it withdraws every ticket at once.
class KaraokeSafetyEpoch {
public:
    // create: the guard's side (exclusive creation); otherwise open the guard's existing cell.
    // Throws KaraokeSafetyProtocolError::unavailable.
    KaraokeSafetyEpoch(const std::string& sessionID, std::int32_t guardPID, bool create);
    ~KaraokeSafetyEpoch();
    KaraokeSafetyEpoch(const KaraokeSafetyEpoch&) = delete;
    KaraokeSafetyEpoch& operator=(const KaraokeSafetyEpoch&) = delete;

    static std::string pathFor(const std::string& sessionID, std::int32_t guardPID);

    std::int64_t generation() const;
    std::int64_t increment();  // the guard's own cell only; returns the new value

    const std::string& path() const { return path_; }
    bool owned() const { return owned_; }

private:
    std::string path_;
    int descriptor_ = -1;
    std::int64_t* memory_ = nullptr;
    bool owned_ = false;
    ino_t inode_ = 0;
    dev_t device_ = 0;
};

}  // namespace stagora
