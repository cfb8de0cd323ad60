#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>

#include "Credentials/SecureCredentialStoring.h"
#include "Platform/FileDescriptor.h"

namespace stagora {

class ApplicationPaths;

// One owner-only file per known account in a private folder that is reached from the
// root one component at a time, never through a symbolic link. Every failure is a
// PrivateFileCredentialStoreError; a refused file is left untouched.
class PrivateFileCredentialStore final : public SecureCredentialStoring {
public:
    static constexpr std::int64_t defaultMaximumValueBytes = 65536;
    static constexpr const char* runtimeControlTokenAccount = "runtime.control-token";

    // Touches nothing on disk.
    PrivateFileCredentialStore(std::filesystem::path directory, std::map<std::string, std::string> fileNames,
                               std::int64_t maximumValueBytes);

    // The system's store: the credentials folder, the control-token account only.
    static std::shared_ptr<PrivateFileCredentialStore> forApplication(const ApplicationPaths& paths);

    std::optional<std::string> data(const std::string& account) override;
    void set(std::string_view value, const std::string& account) override;
    void deleteAccount(const std::string& account) override;

    const std::filesystem::path& directory() const { return directory_; }

private:
    const std::string& fileName(const std::string& account) const;
    FileDescriptor openDirectory() const;
    void validateExistingEntry(int directoryFD, const std::string& fileName) const;
    void validate(const struct stat& metadata) const;

    std::int64_t maximumValueBytes_;
    std::filesystem::path directory_;
    std::map<std::string, std::string> fileNames_;
    std::mutex lock_;
};

}  // namespace stagora
