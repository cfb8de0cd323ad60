#pragma once

#include <filesystem>

#include "Platform/ApplicationBundle.h"

namespace stagora {

// Where the runtime payload lives inside the application bundle. Only the root is
// stored; every other member is derived from it and none touches the disk.
class BundledRuntimeLayout {
public:
    using Path = std::filesystem::path;

    explicit BundledRuntimeLayout(Path root);

    // root = <the bundle's resource folder> / "Runtime".
    static BundledRuntimeLayout live(const ApplicationBundle& bundle);

    const Path& root() const { return root_; }
    Path nodeExecutable() const { return root_ / "node" / "bin" / "node"; }
    Path serverEntrypoint() const { return root_ / "server" / "index.js"; }
    Path webDistribution() const { return root_ / "web"; }
    Path executableSearchPath() const { return root_ / "bin"; }
    Path karaokePresenterExecutable() const { return executableSearchPath() / "StagoraKaraokePresenter"; }
    Path videoRendererExecutable() const { return executableSearchPath() / "StagoraVideoRenderer"; }
    Path audioToolExecutable() const { return executableSearchPath() / "StagoraAudioTool"; }
    // The Lyrics worker code: the folder Worker beside the runtime folder.
    Path workerCode() const { return root_.parent_path() / "Worker"; }

    friend bool operator==(const BundledRuntimeLayout&, const BundledRuntimeLayout&) = default;

private:
    Path root_;
};

}  // namespace stagora
