#pragma once

#include <string>
#include <sys/types.h>

namespace stagora {

// The output file as this run created it: removing it later must never touch a
// file that someone else put at the same path, nor a folder.
struct OutputFile {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    bool created = false;

    // Removes the file at path when it is still the regular file this run created.
    // Returns whether it removed something.
    bool removeIfOurs() const;
};

}  // namespace stagora
