#pragma once

#include "KaraokeSystemDisplayCatalog.h"

#include <gdk/gdk.h>

namespace stagora {

// Reads the monitors of a GDK display on X11, with RandR for the EDID and the primary output.
class KaraokeGdkDisplaySource : public KaraokeDisplaySource {
public:
    explicit KaraokeGdkDisplaySource(GdkDisplay* display) : display_(display) {}
    std::vector<KaraokeScreen> screens() override;

private:
    GdkDisplay* display_;
};

}  // namespace stagora
