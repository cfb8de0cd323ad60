#pragma once

#include <memory>
#include <vector>

#include <gtkmm.h>

#include "Stores/AppStore.h"
#include "Views/OptionalModuleCard.h"

namespace stagora {

// Every optional module, one card each under a short explanation, with a separator after each
// card. Shown by the installation screen and the first-run wizard.
class OptionalModulesView : public Gtk::Box {
public:
    explicit OptionalModulesView(std::shared_ptr<AppStore> store);
    ~OptionalModulesView() override;

    Gtk::Label& introduction() { return introduction_; }
    const std::vector<OptionalModuleCard*>& cards() const { return cards_; }

private:
    void update();

    std::shared_ptr<AppStore> store_;
    sigc::connection storeConnection_;
    Gtk::Label& introduction_ = *Gtk::make_managed<Gtk::Label>();
    std::vector<OptionalModuleCard*> cards_;
};

}  // namespace stagora
