#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace stagora {

// Replaces a file as a whole: the bytes go to a temporary sibling created exclusively
// (never following a link, never reusing an existing name), are flushed to stable
// storage, the temporary file is renamed over the target and the folder is flushed, so
// that the new name survives a power cut as well as the bytes do. Readers see the old or
// the new content, never a mixture; a failure before the rename leaves the target as it
// was, and the temporary file is removed on every way out.
class AtomicFileWriter {
public:
    enum class Stage { createTemporary, write, synchronize, close, rename, synchronizeFolder };

    // A failure of one step, carrying the errno of the platform call.
    class Failure final : public std::filesystem::filesystem_error {
    public:
        Failure(Stage stage, const std::filesystem::path& path, int error);
        Stage stage() const { return stage_; }

    private:
        Stage stage_;
    };

    struct Options {
        mode_t mode = 0600;
        // Runs after the bytes are on disk and before the rename; an exception from it
        // stops the write (the temporary file is removed) and passes on unchanged.
        std::function<void()> beforeRename;
    };

    // `temporaryName` is a bare name placed in the target's folder.
    static void write(std::string_view bytes, const std::filesystem::path& target, const std::string& temporaryName,
                      const Options& options);
    // The same relative to an open folder descriptor; `name` and `temporaryName` are bare names.
    static void writeAt(int directoryFD, const std::string& name, std::string_view bytes,
                        const std::string& temporaryName, const Options& options);

    // Writes every byte, repeating short writes and EINTR; returns 0 or errno (EIO when a
    // write makes no progress).
    static int writeAll(int fd, std::string_view bytes);
};

}  // namespace stagora
