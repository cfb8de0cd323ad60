#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Models/ApplicationPaths.h"
#include "Reaper/BundledComponentLayout.h"
#include "Reaper/ComponentInstallationResult.h"

namespace stagora {

// Copies the bridge script and the Cues and Looper plug-ins from the application bundle
// (or a downloaded module) to where REAPER finds them, replaces an installed copy whose
// contents differ, and reports every component with the runtime that stays in the
// bundle. Never replaces anything while REAPER runs; a failure never leaves a half-
// replaced destination. Operations block and never throw: failures become states.
class ComponentInstaller {
public:
    using Path = std::filesystem::path;

    ComponentInstaller(ApplicationPaths paths, BundledComponentLayout bundled,
                       std::optional<Path> reaperResource = std::nullopt, std::optional<Path> cuesPlugin = std::nullopt,
                       std::optional<Path> looperPlugin = std::nullopt, std::function<bool()> reaperRunning = {});

    const Path& resourceDirectory() const { return resourceDirectory_; }

    // Script, Cues, Looper and runtime; changes nothing.
    std::vector<ComponentInstallationResult> inspect() const;
    // Installs each user component whose destination is missing.
    std::vector<ComponentInstallationResult> installAvailableUserComponents() const;
    // Also replaces installed components whose contents differ from their source.
    std::vector<ComponentInstallationResult> synchronizeComponents() const;
    ComponentInstallationResult installCuesPlugin() const;
    ComponentInstallationResult installLooperPlugin() const;

    // The version of an installed or shipped copy: the plug-in's CFBundleShortVersionString,
    // the first 12 digits of the script's source fingerprint; nothing for the runtime.
    static std::optional<std::string> componentVersion(const Path& item, BundledComponent component);

    struct Target {
        BundledComponent component;
        Path source;
        Path destination;
    };
    std::vector<Target> targets() const;
    ComponentInstallationResult install(BundledComponent component, const Path& source, const Path& destination,
                                        bool replaceExisting) const;
    ComponentInstallationResult runtimeResult() const;
    std::string sourceDescription(BundledComponent component) const;
    // A regular file, or a folder with no link anywhere inside; throws ReaperSetupFileError::unsafePath.
    static void validateArtifact(const Path& item);

    // Puts the staged item in the destination's place in one step (the old item leaves
    // under the staging name); where the file system cannot exchange, replaceByMoving.
    static void replace(const Path& staging, const Path& destination);
    // The old item steps aside, the new one moves in, and the old one comes back when
    // that fails: the destination is never left half replaced or empty.
    static void replaceByMoving(const Path& staging, const Path& destination);

private:

    ApplicationPaths paths_;
    BundledComponentLayout bundled_;
    Path resourceDirectory_;
    Path cuesPlugin_;
    Path looperPlugin_;
    std::function<bool()> reaperRunning_;
};

}  // namespace stagora
