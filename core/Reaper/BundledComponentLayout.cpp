/*
 * Stores the installer root after passing it through standardizedPath; live roots the layout at
 * the bundle's Installers resource folder.
 */
#include "Reaper/BundledComponentLayout.h"

#include "Models/ApplicationPaths.h"

namespace stagora {

BundledComponentLayout::BundledComponentLayout(const Path& installerRoot)
    : installerRoot_(standardizedPath(installerRoot)) {}

BundledComponentLayout BundledComponentLayout::live(const ApplicationBundle& bundle) {
    return BundledComponentLayout(bundle.resourcesFolder() / "Installers");
}

}  // namespace stagora
