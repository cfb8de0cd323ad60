#pragma once

#include "KaraokeDisplayDescriptor.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace stagora {

// What the windowing system tells about one connected monitor.
struct KaraokeScreen {
    std::string edid;  // raw EDID bytes, empty when the monitor has none
    std::string connector;
    std::string manufacturer;
    std::string model;
    int x = 0;  // top-left corner in the global layout
    int y = 0;
    std::int64_t widthPixels = 0;
    std::int64_t heightPixels = 0;
    bool namedPrimary = false;      // the display server calls this output its primary one
    std::shared_ptr<void> handle;   // the platform monitor object, kept alive with the display
};

// Enumerates monitors; the real one reads the display server, tests give fixed lists.
class KaraokeDisplaySource {
public:
    virtual ~KaraokeDisplaySource() = default;
    virtual std::vector<KaraokeScreen> screens() = 0;
};

struct KaraokeSystemDisplay {
    KaraokeDisplayDescriptor descriptor;
    KaraokeScreen screen;
};

namespace KaraokeSystemDisplayCatalog {

// The displays of all current monitors: main display first, then by name as a file manager
// orders file names (numbers by value), then by identifier.
std::vector<KaraokeSystemDisplay> current(KaraokeDisplaySource& source);
std::vector<KaraokeSystemDisplay> displays(const std::vector<KaraokeScreen>& screens);
// The first display whose identifier equals id exactly.
std::optional<KaraokeSystemDisplay> selected(const std::string& id, const std::vector<KaraokeSystemDisplay>& in);

}  // namespace KaraokeSystemDisplayCatalog

}  // namespace stagora
