#include "Views/FolderPicker.h"

namespace stagora {

namespace {

class NativeFolderPicker final : public FolderPicker {
public:
    void pickFolder(Gtk::Window* parent, const std::string& title, Completion done) override {
        auto chooser = Gtk::FileChooserNative::create(title, Gtk::FileChooser::Action::SELECT_FOLDER);
        if (parent) chooser->set_transient_for(*parent);
        chooser->set_modal(true);
        chooser->set_select_multiple(false);
        // The chooser keeps itself alive until it answers: the view that opened it may be rebuilt
        // (a language change) meanwhile, and the answer then goes to the store alone.
        chooser->signal_response().connect([chooser, done](int response) mutable {
            std::optional<std::filesystem::path> folder;
            if (response == GTK_RESPONSE_ACCEPT) {
                if (auto file = chooser->get_file()) {
                    auto path = file->get_path();
                    if (!path.empty()) folder = std::filesystem::path(path);
                }
            }
            chooser->hide();
            auto keep = std::move(chooser);
            Glib::signal_idle().connect_once([keep] {});
            done(folder);
        });
        chooser->show();
    }
};

}  // namespace

std::shared_ptr<FolderPicker> FolderPicker::native() { return std::make_shared<NativeFolderPicker>(); }

}  // namespace stagora
