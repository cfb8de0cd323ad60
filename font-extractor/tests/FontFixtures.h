#pragma once

// Builders for font files made at test time from an installed face, and a runner for
// the extractor program. They read and write SFNT files on their own, without the code
// under test, so that a fault there cannot hide itself.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fixtures {

using Bytes = std::vector<std::uint8_t>;
using Tables = std::map<std::uint32_t, Bytes>;

constexpr std::uint32_t tag(const char (&text)[5])
{
    return (std::uint32_t(std::uint8_t(text[0])) << 24) | (std::uint32_t(std::uint8_t(text[1])) << 16) |
           (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
}

std::uint32_t read32(const Bytes& bytes, std::size_t at);
std::uint16_t read16(const Bytes& bytes, std::size_t at);
void put16(Bytes& bytes, std::size_t at, std::uint16_t value);

Bytes readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const Bytes& bytes);

struct TableRecord {
    std::uint32_t tag;
    std::uint32_t checksum;
    std::uint32_t offset;
    std::uint32_t length;
};
std::vector<TableRecord> tableRecords(const Bytes& file);
// The tables of a single-face SFNT file, by tag.
Tables readTables(const Bytes& file);
// A plain SFNT file: directory in map order, zero checksums (nothing reads them here).
Bytes buildFont(const Tables& tables);

// The same face under another family, style and PostScript name, with the bold and
// italic bits of OS/2 and head set to match.
Tables restyled(Tables tables, const std::string& family, const std::string& style, const std::string& postscriptName,
                bool bold, bool italic);
Tables withFsType(Tables tables, std::uint16_t fsType);

std::filesystem::path dejaVuSans();
std::filesystem::path dejaVuSansBold();

// A fontconfig configuration that sees only the fonts in one folder.
std::filesystem::path writeFontconfigFile(const std::filesystem::path& folder, const std::filesystem::path& fonts);

struct ProcessResult {
    int exitCode = -1;
    std::string standardOutput;
    std::string standardError;
    // The child's peak resident set, as the kernel counted it.
    long maximumResidentKilobytes = 0;
};
// Runs a program with the given extra environment; kills it after the time-out.
ProcessResult runProgram(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment = {},
                         int timeoutSeconds = 30);

// A fresh folder removed with the fixture.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace fixtures
