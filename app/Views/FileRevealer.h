#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace stagora {

// Shows a file or folder selected in the desktop's file manager: asks the file manager on the
// session bus (org.freedesktop.FileManager1.ShowItems), and opens the containing folder in the
// default application when none answers.
class FileRevealer {
public:
    // Opens a folder URI; true when a handler was started.
    using OpenFolder = std::function<bool(const std::string& uri)>;

    static void reveal(const std::filesystem::path& item, OpenFolder openFolder = defaultFolderOpener());
    static OpenFolder defaultFolderOpener();
    // The file URI of a path, percent-encoded as file managers expect.
    static std::string uri(const std::filesystem::path& path);
};

}  // namespace stagora
