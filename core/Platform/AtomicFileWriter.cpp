/*
 * Implements the replace-by-rename write: write opens the target's folder and passes the bare name
 * to writeAt. writeAt creates the temporary file exclusively, sets its mode, writes, flushes,
 * closes, runs the hook, renames and flushes the folder, in that order. Each failed step throws a
 * Failure that names its stage and carries errno. Until the rename succeeds, a guard unlinks the
 * temporary file on every exit.
 */
#include "Platform/AtomicFileWriter.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/FileDescriptor.h"

namespace stagora {

namespace {

// The final return covers a value outside the enumerators.
const char* describe(AtomicFileWriter::Stage stage) {
    switch (stage) {
    case AtomicFileWriter::Stage::createTemporary: return "cannot create the temporary file";
    case AtomicFileWriter::Stage::write: return "cannot write the temporary file";
    case AtomicFileWriter::Stage::synchronize: return "cannot flush the temporary file";
    case AtomicFileWriter::Stage::close: return "cannot close the temporary file";
    case AtomicFileWriter::Stage::rename: return "cannot move the temporary file into place";
    case AtomicFileWriter::Stage::synchronizeFolder: return "cannot flush the folder";
    }
    return "cannot write the file";
}

// Removes the temporary file unless it has been renamed into place.
class TemporaryGuard {
public:
    // Borrows the folder descriptor; the caller keeps it open until the guard is destroyed.
    TemporaryGuard(int directoryFD, std::string name) : directoryFD_(directoryFD), name_(std::move(name)) {}
    ~TemporaryGuard() {
        if (armed_) ::unlinkat(directoryFD_, name_.c_str(), 0);
    }
    void disarm() { armed_ = false; }

private:
    int directoryFD_;
    std::string name_;
    bool armed_ = true;
};

}  // namespace

// The generic category lets code() compare equal to std::errc values.
AtomicFileWriter::Failure::Failure(Stage stage, const std::filesystem::path& path, int error)
    : std::filesystem::filesystem_error(describe(stage), path, std::error_code(error, std::generic_category())),
      stage_(stage) {}

int AtomicFileWriter::writeAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A zero-byte write on a nonempty request would loop forever, so it counts as an error.
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void AtomicFileWriter::write(std::string_view bytes, const std::filesystem::path& target,
                             const std::string& temporaryName, const Options& options) {
    // A bare target such as "data.json" has an empty parent, so the working folder is used.
    const std::filesystem::path folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) throw Failure(Stage::createTemporary, folder, errno);
    writeAt(directory.get(), target.filename().string(), bytes, temporaryName, options);
}

void AtomicFileWriter::writeAt(int directoryFD, const std::string& name, std::string_view bytes,
                               const std::string& temporaryName, const Options& options) {
    // O_EXCL makes a leftover file with the temporary name fail with EEXIST, and the guard is
    // created only afterwards, so such a file is never unlinked here.
    FileDescriptor file(::openat(directoryFD, temporaryName.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
    if (!file) throw Failure(Stage::createTemporary, temporaryName, errno);
    TemporaryGuard guard(directoryFD, temporaryName);
    // The creation mode passes through the process's umask; set the wanted one exactly.
    if (::fchmod(file.get(), options.mode) != 0) throw Failure(Stage::createTemporary, temporaryName, errno);
    if (int error = writeAll(file.get(), bytes)) throw Failure(Stage::write, temporaryName, error);
    // Flushing before the rename keeps the target name from ever pointing at bytes that are not
    // yet on disk.
    if (::fsync(file.get()) != 0) throw Failure(Stage::synchronize, temporaryName, errno);
    if (int error = file.close()) throw Failure(Stage::close, temporaryName, error);
    // An exception from the hook unwinds through the guard, which removes the temporary file.
    if (options.beforeRename) options.beforeRename();
    if (::renameat(directoryFD, temporaryName.c_str(), directoryFD, name.c_str()) != 0) {
        throw Failure(Stage::rename, name, errno);
    }
    // After the rename the temporary name no longer exists, so the guard must not unlink it.
    guard.disarm();
    // Until the folder is flushed the rename lives in memory only: a power cut would bring back
    // the old file, or none, and leave the temporary one behind.
    if (::fsync(directoryFD) != 0) throw Failure(Stage::synchronizeFolder, name, errno);
}

}  // namespace stagora
