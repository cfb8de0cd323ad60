#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stagora {

// REAPER's Web Interface (a control surface of type HTTP on port 8080) in the "[reaper]"
// section of REAPER.ini. Pure text operations; other lines stay byte for byte.
class ReaperWebInterfaceConfig {
public:
    ReaperWebInterfaceConfig() = delete;

    // The surface the system adds; the runtime speaks to REAPER's web control in this form.
    static const std::string surface;
    // A surface can be added only while fewer than this many are configured.
    static constexpr std::int64_t maximumSurfaces = 64;

    static bool isEnabled(std::string_view text);
    // The text unchanged when enabled, the text with the surface added, or nothing when
    // the section cannot be changed safely.
    static std::optional<std::string> enable(std::string_view text);

private:
    struct Section {
        std::size_t header = 0;
        std::int64_t count = 0;
        std::map<std::string, std::string, std::less<>> values;
        std::map<std::string, std::size_t, std::less<>> indices;
        std::optional<std::size_t> lastSurfaceLine;
    };
    static std::optional<Section> section(const std::vector<std::string>& lines);
    static bool isEnabled(const Section& section);
};

}  // namespace stagora
