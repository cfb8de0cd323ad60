/*
 * The root is standardized on construction, so a trailing "/" or "." segments never reach the
 * derived paths.
 */
#include "Models/BundledRuntimeLayout.h"

#include "Models/ApplicationPaths.h"

namespace stagora {

BundledRuntimeLayout::BundledRuntimeLayout(Path root) : root_(standardizedPath(root)) {}

BundledRuntimeLayout BundledRuntimeLayout::live(const ApplicationBundle& bundle) {
    return BundledRuntimeLayout(bundle.resourcesFolder() / "Runtime");
}

}  // namespace stagora
