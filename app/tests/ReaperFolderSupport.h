#pragma once

#include <filesystem>
#include <string>

#include "TestFolder.h"

namespace stagora::testing {

// Writes a file, making its folders first.
inline void put(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    TestFolder::write(file, text);
}

// A REAPER resource folder as REAPER leaves it after its first start.
inline void writeReaperFiles(const std::filesystem::path& resource) {
    put(resource / "REAPER.ini", "[reaper]\n");
    put(resource / "reaper-kb.ini", "");
}

}  // namespace stagora::testing
