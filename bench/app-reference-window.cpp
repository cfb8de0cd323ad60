// The reference for the window application's start-up: the smallest gtkmm program that shows a
// window of the same size. Its title names it for the benchmark's wait.
#include <gtkmm.h>

int main(int argc, char* argv[]) {
    auto application = Gtk::Application::create("com.stagora.bench.reference", Gio::Application::Flags::NON_UNIQUE);
    application->signal_activate().connect([application] {
        auto* window = new Gtk::ApplicationWindow();
        window->set_title("Reference window");
        window->set_default_size(860, 620);
        window->set_child(*Gtk::make_managed<Gtk::Label>("Reference"));
        application->add_window(*window);
        window->present();
    });
    return application->run(argc, argv);
}
