/*
 * Removes the output path only if lstat, which never follows links, finds a regular file with the
 * recorded device and inode.
 */
#include "OutputFile.h"

#include <sys/stat.h>
#include <unistd.h>

namespace stagora {

bool OutputFile::removeIfOurs() const {
    if (!created) return false;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return false;
    if (!S_ISREG(info.st_mode) || info.st_dev != device || info.st_ino != inode) return false;
    return unlink(path.c_str()) == 0;
}

}  // namespace stagora
