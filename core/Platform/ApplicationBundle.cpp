/*
 * Finds the bundle around an executable by checking that it sits in Contents/MacOS, and builds a
 * value holding the standardized root and, only when a Resources folder exists, that folder;
 * current resolves the running program through /proc/self/exe and hands it to containing.
 */
#include "Platform/ApplicationBundle.h"

#include <sys/stat.h>

#include "Models/ApplicationPaths.h"

namespace stagora {

ApplicationBundle::ApplicationBundle(Path root, std::optional<Path> resources)
    : root_(standardizedPath(root)) {
    if (resources) resources_ = standardizedPath(*resources);
}

ApplicationBundle::Path ApplicationBundle::resourcesFolder() const {
    // The fallback is returned even when no such folder exists.
    return resources_ ? *resources_ : root_ / "Contents" / "Resources";
}

std::optional<ApplicationBundle> ApplicationBundle::containing(const Path& executable) {
    Path program = standardizedPath(executable);
    Path macOS = program.parent_path();
    Path contents = macOS.parent_path();
    // For example, /opt/Stagora.app/Contents/MacOS/stagora passes and gives the root
    // /opt/Stagora.app.
    if (program.filename().empty() || macOS.filename() != "MacOS" || contents.filename() != "Contents") {
        return std::nullopt;
    }
    Path root = contents.parent_path();
    if (!root.has_filename()) return std::nullopt;  // the file system root is no bundle
    // A bundle reports its resource folder only when it has one.
    std::optional<Path> resources;
    struct stat st {};
    // stat follows links, so a Resources link that points to a folder counts as a folder.
    if (::stat((contents / "Resources").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) resources = contents / "Resources";
    return ApplicationBundle(root, resources);
}

std::optional<ApplicationBundle> ApplicationBundle::current() {
    std::error_code ec;
    Path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return containing(executable);
}

}  // namespace stagora
