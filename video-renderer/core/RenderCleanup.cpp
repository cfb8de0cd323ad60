/*
 * Both paths are stored under one mutex so that removeAll on another thread sees whole values.
 */
#include "RenderCleanup.h"

namespace stagora {

void RenderCleanup::setOutput(const OutputFile& output) {
    std::lock_guard lock(mutex_);
    output_ = output;
}

void RenderCleanup::setRuleStore(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    ruleStore_ = folder;
}

void RenderCleanup::removeAll() {
    std::lock_guard lock(mutex_);
    if (output_) output_->removeIfOurs();
    if (ruleStore_) {
        // Removal errors are ignored; removeAll reports nothing.
        std::error_code ignored;
        std::filesystem::remove_all(*ruleStore_, ignored);
    }
}

}  // namespace stagora
