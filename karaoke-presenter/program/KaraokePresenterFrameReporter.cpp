/*
 * Finds the web content extension's folder next to the running program, found through the
 * /proc/self/exe link, and throws when that link cannot be read or the library file is not in the
 * folder.
 */
#include "KaraokePresenterFrameReporter.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace stagora::KaraokePresenterFrameReporter {

std::string directory() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw std::runtime_error("The karaoke presenter cannot find its own program file: " + error.message() + ".");
    const auto folder = program.parent_path() / folderName;
    if (!std::filesystem::is_regular_file(folder / libraryName, error)) {
        throw std::runtime_error("The karaoke frame reporter is missing from " + folder.string() + ".");
    }
    return folder.string();
}

}  // namespace stagora::KaraokePresenterFrameReporter
