#pragma once

#include <filesystem>
#include <optional>

namespace stagora {

// The application bundle: a folder Stagora.app holding Contents/MacOS/<programs>,
// Contents/Resources and Contents/Info.plist. The bridge and the lease recognise the
// application by that shape, so it is kept on Linux too.
class ApplicationBundle {
public:
    using Path = std::filesystem::path;

    // `resources` is the resource folder the bundle reports; nothing when it reports none.
    explicit ApplicationBundle(Path root, std::optional<Path> resources = std::nullopt);

    // The bundle of the running program, found from /proc/self/exe; nothing when the
    // program does not run from Contents/MacOS of a bundle.
    static std::optional<ApplicationBundle> current();
    // The bundle whose Contents/MacOS holds this executable, or nothing.
    static std::optional<ApplicationBundle> containing(const Path& executable);

    const Path& root() const { return root_; }
    const std::optional<Path>& resources() const { return resources_; }
    // The reported resource folder, else root / "Contents/Resources".
    Path resourcesFolder() const;
    Path infoPlist() const { return root_ / "Contents" / "Info.plist"; }

    friend bool operator==(const ApplicationBundle&, const ApplicationBundle&) = default;

private:
    Path root_;
    std::optional<Path> resources_;
};

}  // namespace stagora
