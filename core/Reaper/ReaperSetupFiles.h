#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "Reaper/ReaperConfigSnapshot.h"
#include "Reaper/ReaperSetupFileError.h"

namespace stagora {

// Every read and replacement of a file in REAPER's resource folder. Reads only what is
// safe (no planted link on the way, a regular file of this user with one link, bounded,
// valid UTF-8), proves later that the file is still what was read, and replaces it
// atomically, asking whether REAPER runs as the last step before the rename. Failures
// are ReaperSetupFileError except the platform's own errors of writing the temporary file.
class ReaperSetupFiles {
public:
    ReaperSetupFiles() = delete;

    static constexpr std::int64_t configurationLimit = 4'194'304;
    static constexpr std::int64_t scriptLimit = 2'097'152;

    static ReaperConfigSnapshot read(const std::filesystem::path& url, std::int64_t maximumBytes);
    // The same; `afterExamination` runs between the lstat of the file and its open, the
    // moment where a swapped file must be caught rather than trusted.
    static ReaperConfigSnapshot read(const std::filesystem::path& url, std::int64_t maximumBytes,
                                     const std::function<void()>& afterExamination);
    static void assertUnchanged(const ReaperConfigSnapshot& snapshot);
    static void write(std::string_view text, const ReaperConfigSnapshot& replacing,
                      const std::function<bool()>& reaperRunning);
    // No component of the path is a link (except exactly "/var" or "/tmp") or a non-folder;
    // missing components are allowed.
    static void validateDirectory(const std::filesystem::path& url);
};

}  // namespace stagora
