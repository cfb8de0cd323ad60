/*
 * Builds the contour table as a function-local static map on first use and looks contours and port
 * defaults up in it. The transparent comparator std::less<> lets contour lookups take a
 * string_view without copying. Any miss prints what was missing to stderr and aborts, since the
 * ids and names come from the shared contract, not from input.
 */
#include "Generated/GeneratedRuntimeContours.h"

#include <cstdio>
#include <cstdlib>

namespace stagora::GeneratedRuntimeContours {

namespace {

[[noreturn]] void outsideTheTable(std::string_view what, std::string_view name) {
    std::fprintf(stderr, "GeneratedRuntimeContours: %.*s \"%.*s\" is not in the contract\n",
                 static_cast<int>(what.size()), what.data(), static_cast<int>(name.size()), name.data());
    std::abort();
}

// Shorthand for a port with a default that is never changed.
RuntimePortContract fixed(std::uint16_t port) { return {port, RuntimePortAllocation::staticPort}; }

}  // namespace

const std::map<std::string, RuntimeContourContract, std::less<>>& contours() {
    // The language runs this initialisation once, even when several threads make the first call
    // together.
    static const std::map<std::string, RuntimeContourContract, std::less<>> table = {
        {"development",
         {"development",
          "dev",
          {
              {"api", fixed(3001)},
              {"web", fixed(5173)},
              {"secureApi", fixed(5174)},
              {"lyricsWorker", fixed(8000)},
              {"cue", fixed(3004)},
              {"nodeInspector", fixed(9229)},
              {"debugpy", fixed(5678)},
          }}},
        {"packaged",
         {"packaged",
          "live",
          {
              // The API and the web interface share one port in the packaged contour.
              {"api", fixed(5173)},
              {"web", fixed(5173)},
              {"secureApi", fixed(5174)},
              {"lyricsWorker", {8000, RuntimePortAllocation::dynamicReadiness}},
              {"cue", fixed(3004)},
              {"nodeInspector", {std::nullopt, RuntimePortAllocation::disabled}},
              {"debugpy", {std::nullopt, RuntimePortAllocation::disabled}},
          }}},
    };
    return table;
}

const RuntimeContourContract& contour(std::string_view id) {
    const auto& table = contours();
    auto it = table.find(id);
    if (it == table.end()) outsideTheTable("contour", id);
    return it->second;
}

std::uint16_t defaultPort(std::string_view portName, std::string_view contourId) {
    const auto& ports = contour(contourId).ports;
    // The ports map uses the default comparator, so the name is copied into a std::string for the
    // lookup.
    auto it = ports.find(std::string(portName));
    if (it == ports.end()) outsideTheTable("port", portName);
    // Packaged nodeInspector and debugpy have no default and abort here; packaged lyricsWorker
    // still returns 8000 although it is dynamically assigned.
    if (!it->second.defaultPort) outsideTheTable("port without a default", portName);
    return *it->second.defaultPort;
}

}  // namespace stagora::GeneratedRuntimeContours
