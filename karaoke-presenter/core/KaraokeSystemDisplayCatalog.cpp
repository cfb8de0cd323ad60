#include "KaraokeSystemDisplayCatalog.h"

#include "KaraokeUUID.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace stagora {

namespace {

// Whether the EDID carries a serial number: the 32-bit one of its header or a serial text
// descriptor (tagged 0xFF). Without one, two monitors of the same model send identical bytes.
bool edidHasSerial(const std::string& edid) {
    if (edid.size() < 128) return false;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(edid[i]); };
    if (byte(12) != 0 || byte(13) != 0 || byte(14) != 0 || byte(15) != 0) return true;
    for (std::size_t offset = 54; offset + 18 <= 126; offset += 18) {
        if (byte(offset) == 0 && byte(offset + 1) == 0 && byte(offset + 2) == 0 && byte(offset + 3) == 0xFF) return true;
    }
    return false;
}

// What makes a monitor the same monitor next time. An EDID with a serial number names the
// monitor wherever it is plugged in. One without a serial could belong to a twin of the same
// model, so the connector is stored with it, always: the identifier of one twin must not change
// when the other is plugged in or unplugged. Without an EDID, where and what it is; a monitor
// with nothing to name it is skipped.
std::optional<std::string> identityName(const KaraokeScreen& screen) {
    if (!screen.edid.empty() && edidHasSerial(screen.edid)) return "edid\n" + screen.edid;
    if (!screen.edid.empty()) return "edid\n" + screen.edid + "\nconnector\n" + screen.connector;
    if (screen.connector.empty() && screen.manufacturer.empty() && screen.model.empty()) return std::nullopt;
    return "output\n" + screen.connector + "\n" + screen.manufacturer + "\n" + screen.model;
}

// The monitor's own name from its EDID (the display descriptor tagged 0xFC), if it has one.
std::string edidMonitorName(const std::string& edid) {
    if (edid.size() < 128) return {};
    for (std::size_t offset = 54; offset + 18 <= 126; offset += 18) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(edid[offset + i]); };
        if (byte(0) != 0 || byte(1) != 0 || byte(2) != 0 || byte(3) != 0xFC) continue;
        std::string name;
        for (std::size_t i = 5; i < 18 && byte(i) != 0x0A; ++i) {
            if (byte(i) >= 0x20 && byte(i) < 0x7F) name += static_cast<char>(byte(i));
        }
        while (!name.empty() && name.back() == ' ') name.pop_back();
        return name;
    }
    return {};
}

std::string displayName(const KaraokeScreen& screen) {
    if (std::string fromEDID = edidMonitorName(screen.edid); !fromEDID.empty()) return fromEDID;
    std::string name = screen.manufacturer;
    if (!screen.model.empty()) name += (name.empty() ? "" : " ") + screen.model;
    return name.empty() ? screen.connector : name;
}

// Negative, zero or positive as a file manager would order the two names.
// Letter case is folded first so the order does not depend on whether the locale collates it.
std::string collationKey(const std::string& name) {
    gchar* folded = g_utf8_casefold(name.c_str(), static_cast<gssize>(name.size()));
    gchar* key = g_utf8_collate_key_for_filename(folded, -1);
    std::string result = key;
    g_free(key);
    g_free(folded);
    return result;
}

int compareNames(const std::string& a, const std::string& b) {
    return std::strcmp(collationKey(a).c_str(), collationKey(b).c_str());
}

}  // namespace

namespace KaraokeSystemDisplayCatalog {

std::vector<KaraokeSystemDisplay> displays(const std::vector<KaraokeScreen>& screens) {
    std::vector<std::pair<std::string, const KaraokeScreen*>> named;
    std::map<std::string, int> uses;
    for (const auto& screen : screens) {
        if (auto name = identityName(screen)) {
            named.emplace_back(*name, &screen);
            ++uses[*name];
        }
    }
    // Two monitors whose EDIDs carry the same serial number (a maker's mistake) would share an
    // identifier: only while both are connected, the connector tells them apart.
    for (auto& [name, screen] : named) {
        if (uses[name] > 1) name += "\nconnector\n" + screen->connector;
    }

    const bool serverNamesPrimary = std::any_of(screens.begin(), screens.end(),
                                                [](const KaraokeScreen& s) { return s.namedPrimary; });
    bool originTaken = false;
    std::vector<KaraokeSystemDisplay> result;
    for (const auto& [name, screen] : named) {
        bool primary = screen->namedPrimary;
        // Without a primary output the main display is the one whose corner is at the origin.
        if (!serverNamesPrimary && !originTaken && screen->x == 0 && screen->y == 0) {
            primary = true;
            originTaken = true;
        }
        KaraokeDisplayDescriptor descriptor{nameBasedKaraokeUUID(name), displayName(*screen), screen->widthPixels,
                                            screen->heightPixels, primary};
        result.push_back({descriptor, *screen});
    }

    std::stable_sort(result.begin(), result.end(), [](const KaraokeSystemDisplay& a, const KaraokeSystemDisplay& b) {
        if (a.descriptor.isPrimary != b.descriptor.isPrimary) return a.descriptor.isPrimary;
        const int byName = compareNames(a.descriptor.name, b.descriptor.name);
        if (byName != 0) return byName < 0;
        return a.descriptor.id < b.descriptor.id;
    });
    return result;
}

std::vector<KaraokeSystemDisplay> current(KaraokeDisplaySource& source) {
    return displays(source.screens());
}

std::optional<KaraokeSystemDisplay> selected(const std::string& id, const std::vector<KaraokeSystemDisplay>& in) {
    for (const auto& display : in) {
        if (display.descriptor.id == id) return display;
    }
    return std::nullopt;
}

}  // namespace KaraokeSystemDisplayCatalog

}  // namespace stagora
