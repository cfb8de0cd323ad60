/*
 * Decides whether two stat records describe the same unchanged file by comparing device, inode,
 * size, mode and modification time to the nanosecond.
 */
#include "Reaper/ReaperConfigSnapshot.h"

namespace stagora {

bool ReaperConfigSnapshot::sameStatus(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace stagora
