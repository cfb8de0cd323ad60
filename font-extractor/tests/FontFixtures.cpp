/*
 * Test helpers that handle SFNT font files and child processes without relying on the code under
 * test. A font is read into a tag-keyed map of tables with tableRecords and readTables, edited
 * with read16, put16, restyled and withFsType, and written back with buildFont; every multi-byte
 * value is big-endian. runProgram starts a program with a merged environment and captures both
 * output streams under a time-out. writeFontconfigFile and TemporaryFolder give each test its own
 * font configuration and scratch folder.
 */
#include "FontFixtures.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, used as the base for the child's environment in runProgram.
extern char** environ;

namespace fixtures {

std::uint32_t read32(const Bytes& bytes, std::size_t at)
{
    // Composes four bytes, most significant first. bytes.at throws std::out_of_range when fewer
    // than four bytes remain, for example when at is size - 3.
    return (std::uint32_t(bytes.at(at)) << 24) | (std::uint32_t(bytes.at(at + 1)) << 16) |
           (std::uint32_t(bytes.at(at + 2)) << 8) | std::uint32_t(bytes.at(at + 3));
}

std::uint16_t read16(const Bytes& bytes, std::size_t at)
{
    return std::uint16_t((bytes.at(at) << 8) | bytes.at(at + 1));
}

void put16(Bytes& bytes, std::size_t at, std::uint16_t value)
{
    // Writes the high byte first; like read16, it throws instead of growing the vector when at + 1
    // is past the end.
    bytes.at(at) = std::uint8_t(value >> 8);
    bytes.at(at + 1) = std::uint8_t(value);
}

namespace {
void push16(Bytes& bytes, std::uint16_t value)
{
    bytes.push_back(std::uint8_t(value >> 8));
    bytes.push_back(std::uint8_t(value));
}
void push32(Bytes& bytes, std::uint32_t value)
{
    push16(bytes, std::uint16_t(value >> 16));
    push16(bytes, std::uint16_t(value));
}

// Builds a format-0 name table: a 6-byte header (format, record count, and a string offset of 6 +
// 12 per record), then one 12-byte record per entry, then the string area. With two records, the
// strings start at byte 30. Every record uses platform 3, encoding 1 and language 0x0409, the
// Windows Unicode BMP US English identifiers.
Bytes nameTable(const std::vector<std::pair<std::uint16_t, std::string>>& records)
{
    Bytes strings;
    Bytes table;
    push16(table, 0);
    push16(table, std::uint16_t(records.size()));
    push16(table, std::uint16_t(6 + 12 * records.size()));
    for (const auto& [id, text] : records) {
        push16(table, 3);
        push16(table, 1);
        push16(table, 0x0409);
        push16(table, id);
        push16(table, std::uint16_t(text.size() * 2));
        // Offsets count from the start of the string area, which is appended after all records.
        push16(table, std::uint16_t(strings.size()));
        // Each byte of text becomes one big-endian 16-bit code unit, so the recorded length is
        // twice the byte count and the text reads back as written for ASCII input.
        for (const char c : text)
            push16(strings, std::uint16_t(std::uint8_t(c)));
    }
    table.insert(table.end(), strings.begin(), strings.end());
    return table;
}
}  // namespace

Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    // Reads the whole file; binary mode keeps line endings from being translated.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes)
{
    // trunc replaces earlier content. The stream state is checked after the write, so a failed
    // open or a short write both throw.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::vector<TableRecord> tableRecords(const Bytes& file)
{
    std::vector<TableRecord> records;
    // numTables sits at offset 4. Records follow the 12-byte header at 16 bytes each (tag,
    // checksum, offset, length); a file cut short makes read32 throw.
    const std::uint16_t count = read16(file, 4);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 12 + 16 * i;
        records.push_back({read32(file, at), read32(file, at + 4), read32(file, at + 8), read32(file, at + 12)});
    }
    return records;
}

Tables readTables(const Bytes& file)
{
    Tables tables;
    for (const auto& record : tableRecords(file)) {
        // The sum is taken in size_t, so an offset plus length near 2^32 cannot wrap past the
        // check. If a tag appears twice, the later record replaces the earlier one in the map.
        if (std::size_t(record.offset) + record.length > file.size())
            throw std::runtime_error("table outside the file");
        tables[record.tag] = Bytes(file.begin() + record.offset, file.begin() + record.offset + record.length);
    }
    return tables;
}

Bytes buildFont(const Tables& tables)
{
    Bytes out;
    // Only a "CFF " table selects the OpenType version value; otherwise the TrueType value
    // 0x00010000 is written.
    const bool cff = tables.contains(tag("CFF "));
    push32(out, cff ? 0x4F54544F : 0x00010000);
    push16(out, std::uint16_t(tables.size()));
    // searchRange, entrySelector and rangeShift are left zero.
    push16(out, 0);
    push16(out, 0);
    push16(out, 0);
    // The first table starts right after the 12-byte header and the 16-byte records. Each offset
    // then advances by the table length rounded up to a multiple of 4: a 5-byte table advances 8,
    // an empty one 0. The second loop pads the data the same way, so the records and the data
    // agree.
    std::uint32_t offset = std::uint32_t(12 + 16 * tables.size());
    for (const auto& [t, bytes] : tables) {
        push32(out, t);
        push32(out, 0);
        push32(out, offset);
        push32(out, std::uint32_t(bytes.size()));
        offset += std::uint32_t((bytes.size() + 3) / 4 * 4);
    }
    for (const auto& [t, bytes] : tables) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        out.resize((out.size() + 3) / 4 * 4, 0);
    }
    return out;
}

Tables restyled(Tables tables, const std::string& family, const std::string& style, const std::string& postscriptName,
                bool bold, bool italic)
{
    // Name IDs 1, 2, 4 and 6 are the family, subfamily, full name and PostScript name; ID 3 also
    // takes the PostScript name. OS/2 and head must already be present, or at() throws.
    tables[tag("name")] = nameTable({{1, family}, {2, style}, {3, postscriptName}, {4, family + " " + style}, {6, postscriptName}});
    Bytes& os2 = tables.at(tag("OS/2"));
    // usWeightClass at OS/2 offset 4: 700 for bold, 400 otherwise.
    put16(os2, 4, bold ? 700 : 400);
    // fsSelection at OS/2 offset 62 needs an OS/2 table of at least 64 bytes. The mask 0x0261
    // clears 0x0001, 0x0020, 0x0040 and 0x0200; then italic, bold or, for neither, 0x0040 is set,
    // so bold italic gives 0x0021.
    std::uint16_t selection = read16(os2, 62) & ~std::uint16_t(0x0261);
    if (italic)
        selection |= 0x0001;
    if (bold)
        selection |= 0x0020;
    if (!italic && !bold)
        selection |= 0x0040;
    put16(os2, 62, selection);
    Bytes& head = tables.at(tag("head"));
    // macStyle at head offset 44 is rewritten whole: bit 0 for bold, bit 1 for italic.
    put16(head, 44, std::uint16_t((bold ? 1 : 0) | (italic ? 2 : 0)));
    return tables;
}

Tables withFsType(Tables tables, std::uint16_t fsType)
{
    // fsType is the 16-bit value at OS/2 offset 8.
    put16(tables.at(tag("OS/2")), 8, fsType);
    return tables;
}

// Fixed paths; tests that read these need the DejaVu fonts installed exactly there.
std::filesystem::path dejaVuSans() { return "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"; }
std::filesystem::path dejaVuSansBold() { return "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"; }

std::filesystem::path writeFontconfigFile(const std::filesystem::path& folder, const std::filesystem::path& fonts)
{
    const auto path = folder / "fonts.conf";
    // The cache folder sits inside the given folder, so runs neither read nor write another cache.
    const std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n  <dir>" +
                             fonts.string() + "</dir>\n  <cachedir>" + (folder / "cache").string() +
                             "</cachedir>\n</fontconfig>\n";
    writeFile(path, Bytes(text.begin(), text.end()));
    return path;
}

ProcessResult runProgram(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                         int timeoutSeconds)
{
    int out[2];
    int err[2];
    // O_CLOEXEC keeps the pipe ends out of the child except as the dup2 targets 1 and 2, which do
    // not inherit the flag. A stray inherited write end would keep a pipe open, and the read loop
    // would never see end-of-file.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so a child that reads input gets end-of-file at once.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::map<std::string, std::string> merged;
    // The environment of this process comes first, and the given map then overrides it by name;
    // the map keeps a single entry per name, in key order.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [key, value] : environment)
        merged[key] = value;
    std::vector<std::string> envText;
    for (const auto& [key, value] : merged)
        envText.push_back(key + "=" + value);
    std::vector<char*> envp;
    // envp and argv point into envText and argText, which stay alive until posix_spawn has
    // returned.
    for (auto& text : envText)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText(arguments);
    std::vector<char*> argv;
    for (auto& text : argText)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn does not search PATH, so arguments[0] must be a path to the executable.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its copies of the write ends, so a read returns 0 once the child closes
    // its own.
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + arguments.at(0));
    }

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.standardOutput, &result.standardError};
    int open = 2;
    bool timedOut = false;
    // Both pipes are drained together, so the child cannot block on a full pipe while the parent
    // waits on the other. The loop ends when both streams reach end-of-file or a read error, when
    // the deadline passes, or when poll fails for a reason other than EINTR.
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        if (poll(fds, 2, int(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A finished stream has fd -1, which poll ignores.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[65536];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, std::size_t(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Closes any read end still open after a time-out or a poll failure.
    for (auto& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    if (timedOut)
        kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    // Blocks until the child exits, killed or not, reaping it and filling in rusage; on Linux
    // ru_maxrss is in kilobytes.
    wait4(pid, &status, 0, &usage);
    result.maximumResidentKilobytes = usage.ru_maxrss;
    if (timedOut)
        throw std::runtime_error(arguments.at(0) + " did not finish in time");
    // A child ended by a signal reports 128 plus the signal number, as shells do: SIGKILL, 9,
    // gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TemporaryFolder::TemporaryFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "stagora-font-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place with unique characters and creates the folder, so
    // pattern becomes the real path.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder()
{
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace fixtures
