#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace stagora {

// What a guarded read found at one path of REAPER's resource folder: the bytes (valid
// UTF-8) and the lstat record taken before the open. Both are absent when the file did
// not exist; an empty file has empty, present data.
struct ReaperConfigSnapshot {
    std::filesystem::path url;
    std::optional<std::string> data;
    std::optional<struct stat> metadata;

    // Device, inode, size, mode and modification time to the nanosecond: what the change
    // checks compare.
    static bool sameStatus(const struct stat& a, const struct stat& b);
};

}  // namespace stagora
