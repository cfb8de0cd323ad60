#pragma once

#include <chrono>
#include <filesystem>
#include <string>

// The notice that an application update writes into the bridge folder before it replaces
// a running runtime, for the payloads outside the application: the runtime goes away
// because of an update, from which version to which, and until when the notice holds.
namespace stagora::RuntimeRestartNotice {

// Writes (or replaces) the notice in `root` as an owner-only file. Throws the JSON
// writer's error or the private writer's error; nothing partial is left behind.
void write(const std::filesystem::path& root, const std::string& fromVersion, const std::string& toVersion,
           std::chrono::system_clock::time_point now);

// Removes the notice in `root`; a missing notice or a failed removal is ignored.
void remove(const std::filesystem::path& root) noexcept;

}  // namespace stagora::RuntimeRestartNotice
