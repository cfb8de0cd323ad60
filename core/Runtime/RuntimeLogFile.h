#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>

#include "Platform/FileDescriptor.h"

namespace stagora {

// Owner-only log files that never grow without bound: opened for appending with
// rotation into numbered backups (".1" the newest), and trimmed while a child keeps
// writing to them.
class RuntimeLogFile {
public:
    static constexpr std::int64_t defaultMaximumBytes = 2'097'152;
    static constexpr int defaultBackupCount = 3;

    // A log descriptor for appending, rotated first when the file has reached
    // `maximumBytes`. Throws RuntimeSupervisorError::runtimeLogUnavailable when the
    // path is not an owner-only regular file of this user (a link, a folder, a FIFO,
    // another user's file), or std::filesystem::filesystem_error from the rotation.
    static FileDescriptor openForAppending(const std::filesystem::path& log, std::int64_t maximumBytes, int backupCount);

    // Copies the newest `maximumBytes` of an open log into "<log>.1" (shifting older
    // backups) and empties the log in place, so that a child appending on its own
    // descriptor keeps writing to the live file. True when it rotated; false when the
    // log is below the limit and on every failure.
    static bool rotateOpenLogIfNeeded(int logFD, const std::filesystem::path& log, std::int64_t maximumBytes,
                                      int backupCount) noexcept;

    struct OpenedLog {
        FileDescriptor descriptor;
        struct stat status {};  // size before this open
    };
    // Opens for appending without following a link and without blocking on a FIFO,
    // creating the file 0600; an existing file of this user is narrowed to 0600.
    // Throws RuntimeSupervisorError::runtimeLogUnavailable.
    static OpenedLog openPrivateDescriptor(const std::filesystem::path& log);
    // Moves the log to "<log>.1" after shifting the backups; with no backups removes it.
    // Throws std::filesystem::filesystem_error.
    static void rotate(const std::filesystem::path& log, int backupCount);
    // Drops the oldest backup, renumbers the others and leaves "<log>.1" free.
    static void shiftBackups(const std::filesystem::path& log, int backupCount);
    // Creates `file` exclusively, 0600, with the bytes. False on any failure.
    static bool writePrivateBackup(std::string_view bytes, const std::filesystem::path& file) noexcept;

    static std::filesystem::path backupPath(const std::filesystem::path& log, int number);
};

}  // namespace stagora
