#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "OutputFile.h"

namespace stagora {

// What a run has put on disk so far, for whoever has to take it away: the
// pipeline after a failure, or the parent watch on its own thread.
class RenderCleanup {
public:
    void setOutput(const OutputFile& output);
    void setRuleStore(const std::filesystem::path& folder);
    // Removes the output file when it is still the one this run created, and the rule store folder.
    void removeAll();

private:
    std::mutex mutex_;
    std::optional<OutputFile> output_;
    std::optional<std::filesystem::path> ruleStore_;
};

}  // namespace stagora
