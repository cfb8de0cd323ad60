#pragma once

#include <filesystem>

#include "Platform/ApplicationBundle.h"

namespace stagora {

// Where the application bundle keeps the REAPER-side components it installs.
class BundledComponentLayout {
public:
    using Path = std::filesystem::path;

    explicit BundledComponentLayout(const Path& installerRoot);
    // The bundle's resource folder + "Installers".
    static BundledComponentLayout live(const ApplicationBundle& bundle);

    const Path& installerRoot() const { return installerRoot_; }
    Path luaConnector() const { return installerRoot_ / "ReaScripts" / "Stagora.lua"; }
    Path cuesPlugin() const { return installerRoot_ / "PlugIns" / "Stagora Cues.vst3"; }
    Path looperPlugin() const { return installerRoot_ / "PlugIns" / "Stagora Looper.vst3"; }
    // The runtime payload stays inside the bundle, beside the installers.
    Path runtime() const { return installerRoot_.parent_path() / "Runtime"; }

    friend bool operator==(const BundledComponentLayout&, const BundledComponentLayout&) = default;

private:
    Path installerRoot_;
};

}  // namespace stagora
