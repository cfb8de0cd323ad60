#pragma once

#include <exception>
#include <filesystem>
#include <string>

#include "Support/Error.h"

namespace stagora {

// A removal of the REAPER integration that failed after it had already backed up and
// changed REAPER's files: the user needs the cause and where the previous files are.
class ReaperIntegrationRemovalError final : public Error {
public:
    ReaperIntegrationRemovalError(std::exception_ptr cause, std::filesystem::path backupDirectory)
        : cause_(std::move(cause)), backupDirectory_(std::move(backupDirectory)) {}

    // The error that ended the removal, as it was thrown.
    const std::exception_ptr& cause() const { return cause_; }
    const std::filesystem::path& backupDirectory() const { return backupDirectory_; }

    // The cause's own text, then the backup folder.
    std::string message() const override;
    std::string typeName() const override { return "ReaperIntegrationRemovalError"; }

private:
    std::exception_ptr cause_;
    std::filesystem::path backupDirectory_;
};

}  // namespace stagora
