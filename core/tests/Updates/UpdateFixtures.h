#pragma once

// Release documents and release archives made at test time: a fake Stagora.app whose five
// programs are copies of a real program of this machine, packed by the test ZIP writer.

#include <elf.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Modules/ModuleFixtures.h"
#include "Modules/OptionalModuleCatalog.h"
#include "Support/SHA256.h"
#include "TestFolder.h"
#include "Updates/AppUpdateRelease.h"
#include "Updates/AppUpdater.h"
#include "ZipArchiveWriter.h"

namespace stagora::testing {

// An entry named and filled, its other fields left at their defaults.
inline ZipEntry zipEntry(std::string name, std::string data, std::uint16_t method = 0, std::optional<std::uint32_t> mode = 0100644) {
    ZipEntry entry;
    entry.name = std::move(name);
    entry.data = std::move(data);
    entry.method = method;
    entry.unixMode = mode;
    return entry;
}

inline std::string buildArchiveName(std::string_view version) { return AppUpdateRelease::archiveName(version); }

// The release payload as the feed would sign it, for an archive on `host`.
inline nlohmann::json releaseJSON(std::string_view version = "1.3.0", std::string_view host = "https://updates.example.com",
                                  std::int64_t byteSize = 1000, std::string_view sha256 = {}) {
    return nlohmann::json{{"schemaVersion", 1},
                          {"bundleIdentifier", "com.stagora.app"},
                          {"channel", "stable"},
                          {"version", version},
                          {"publishedAt", "2026-11-02T09:30:00Z"},
                          {"minimumSystemVersion", "2.17"},
                          {"notes", "Fixes."},
                          {"archive",
                           {{"url", std::string(host) + "/stagora/" + buildArchiveName(version)},
                            {"byteSize", byteSize},
                            {"sha256", sha256.empty() ? fakeSHA(version) : std::string(sha256)}}}};
}

inline AppUpdateRelease releaseFrom(const nlohmann::json& json) { return *AppUpdateRelease::fromJSON(json); }

inline std::string infoPlistText(const std::map<std::string, std::string>& values) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : values) text += "  <key>" + key + "</key>\n  <string>" + value + "</string>\n";
    return text + "</dict>\n</plist>\n";
}

inline std::map<std::string, std::string> releaseInfo(const AppUpdateRelease& release) {
    return {{"CFBundleIdentifier", "com.stagora.app"},
            {"CFBundleShortVersionString", release.version},
            {"StagoraBuildFlavor", "production"},
            {"StagoraReleasedAt", release.publishedAt}};
}

// A small real program built for this machine.
inline const std::string& programBytes() {
    static const std::string bytes = TestFolder::read("/usr/bin/true");
    return bytes;
}

// The same program claiming another machine.
inline std::string foreignProgramBytes() {
    std::string bytes = programBytes();
#if defined(__x86_64__)
    const Elf64_Half other = EM_AARCH64;
#else
    const Elf64_Half other = EM_X86_64;
#endif
    std::memcpy(bytes.data() + offsetof(Elf64_Ehdr, e_machine), &other, sizeof other);
    return bytes;
}

// The entries of a release archive of a fake Stagora.app; `programs` replaces programs' bytes.
inline std::vector<ZipEntry> bundleEntries(const std::map<std::string, std::string>& info,
                                           const std::map<std::string, std::string>& programs = {}) {
    std::vector<ZipEntry> entries;
    auto folder = [&entries](std::string name) {
        ZipEntry entry = zipEntry(name, "");
        entry.unixMode = 040755;
        entries.push_back(entry);
    };
    folder("Stagora.app/");
    folder("Stagora.app/Contents/");
    folder("Stagora.app/Contents/MacOS/");
    folder("Stagora.app/Contents/Resources/");
    ZipEntry plist = zipEntry("Stagora.app/Contents/Info.plist", infoPlistText(info), 8);
    entries.push_back(plist);
    for (const auto& program : AppUpdater::bundlePrograms()) {
        auto replaced = programs.find(program);
        ZipEntry entry = zipEntry("Stagora.app/Contents/MacOS/" + program, replaced == programs.end() ? programBytes() : replaced->second, 8);
        entry.unixMode = 0100755;
        entries.push_back(entry);
    }
    entries.push_back(zipEntry("Stagora.app/Contents/Resources/catalog (1).json", "{}"));
    return entries;
}

// A release whose archive is `archive`, served from `host`.
inline AppUpdateRelease releaseFor(const std::string& archive, std::string_view version = "1.3.0",
                                   std::string_view host = "https://updates.example.com") {
    return releaseFrom(releaseJSON(version, host, static_cast<std::int64_t>(archive.size()), SHA256::hexDigest(archive)));
}

}  // namespace stagora::testing
