/*
 * Resolves the root of the Lyrics worker's Python environment, checking the installed full pack
 * before the development pack bundled with the application.
 */
#include "Models/FullPackRuntimeLayout.h"

#include <sys/stat.h>
#include <unistd.h>

namespace stagora {

namespace {

// An executable regular file, links followed, as a file manager would judge it.
bool isExecutableFile(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows links, so a link to an executable regular file qualifies; access then checks
    // the execute permission.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

FullPackRuntimeLayout::FullPackRuntimeLayout(Path installedRoot, Path bundledDevelopmentRoot)
    : installedRoot_(standardizedPath(installedRoot)), bundledDevelopmentRoot_(standardizedPath(bundledDevelopmentRoot)) {}

FullPackRuntimeLayout FullPackRuntimeLayout::live(const ApplicationPaths& paths, const ApplicationBundle& bundle) {
    return FullPackRuntimeLayout(paths.currentFullPack(), bundle.resourcesFolder() / "FullPack");
}

std::optional<FullPackRuntimeLayout::Path> FullPackRuntimeLayout::resolvedRoot() const {
    // The installed root wins when both qualify; a pack whose folder exists but lacks an
    // executable python3 is skipped.
    for (const Path& root : {installedRoot_, bundledDevelopmentRoot_}) {
        if (isExecutableFile(pythonExecutable(root))) return root;
    }
    return std::nullopt;
}

}  // namespace stagora
