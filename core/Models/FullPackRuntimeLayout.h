#pragma once

#include <filesystem>
#include <optional>

#include "Models/ApplicationPaths.h"
#include "Platform/ApplicationBundle.h"

namespace stagora {

// Where the Lyrics worker's Python environment lives: an installed full pack in the
// data folder, or a development pack inside the bundle.
class FullPackRuntimeLayout {
public:
    using Path = std::filesystem::path;

    FullPackRuntimeLayout(Path installedRoot, Path bundledDevelopmentRoot);

    static FullPackRuntimeLayout live(const ApplicationPaths& paths, const ApplicationBundle& bundle);

    const Path& installedRoot() const { return installedRoot_; }
    const Path& bundledDevelopmentRoot() const { return bundledDevelopmentRoot_; }

    static Path pythonExecutable(const Path& root) { return root / "python" / "bin" / "python3"; }
    static Path executableSearchPath(const Path& root) { return root / "bin"; }

    // The installed pack, else the development pack, whichever first carries an
    // executable Python; nothing when neither does.
    std::optional<Path> resolvedRoot() const;

    friend bool operator==(const FullPackRuntimeLayout&, const FullPackRuntimeLayout&) = default;

private:
    Path installedRoot_;
    Path bundledDevelopmentRoot_;
};

}  // namespace stagora
