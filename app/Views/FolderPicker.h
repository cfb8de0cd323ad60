#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtkmm.h>

namespace stagora {

// Asks the user for one folder. The answer comes later on the main thread: the folder, or
// nothing when the user cancelled or the chooser failed. Production uses the platform's native
// chooser; tests answer themselves.
class FolderPicker {
public:
    using Completion = std::function<void(std::optional<std::filesystem::path>)>;
    virtual ~FolderPicker() = default;
    // `title` says what to pick; `parent` may be null.
    virtual void pickFolder(Gtk::Window* parent, const std::string& title, Completion done) = 0;

    static std::shared_ptr<FolderPicker> native();
};

}  // namespace stagora
