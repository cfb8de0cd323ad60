/*
 * Reads the ZIP archives of optional module packages through one read-only descriptor, with every
 * read bounded by the file's length and a size cap. It either checks an archive against a
 * package's file list, lists its entries, or unpacks it below a destination folder. forEachEntry
 * drives all three: Reader opens the file, locateDirectory finds the end record (plain or ZIP64),
 * the whole central directory is read at once, and readEntry parses each record for a visitor that
 * also checks the local header through localDataStart. Extraction shares one Unpacker across all
 * entries, which reuses its chunk buffers, its inflater and the last opened folder descriptor.
 */
#include "Modules/OptionalModuleArchive.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Modules/OptionalModuleCatalog.h"
#include "Modules/OptionalModuleError.h"
#include "Modules/OptionalModuleFiles.h"
#include "Platform/FileDescriptor.h"
#include "Support/Error.h"
#include "Support/UTF8.h"

namespace stagora {

namespace fs = std::filesystem;

namespace {

// Record signatures and the ZIP64 extra field ID of the ZIP format, compared against little-endian
// reads; saturated32 is what a 32-bit field holds when its real value lives in a ZIP64 record or
// extra field.
constexpr std::uint32_t endRecordSignature = 0x06054b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t zip64EndRecordSignature = 0x06064b50;
constexpr std::uint32_t centralHeaderSignature = 0x02014b50;
constexpr std::uint32_t localHeaderSignature = 0x04034b50;
constexpr std::uint16_t zip64ExtraID = 0x0001;
constexpr std::uint32_t saturated32 = 0xFFFFFFFF;

// File types masked from the high half of the external attributes; none, as in an archive made
// without Unix modes, passes as either kind, while readEntry refuses every other type.
constexpr std::uint32_t typeNone = 0;
constexpr std::uint32_t typeFolder = 0x4000;
constexpr std::uint32_t typeRegular = 0x8000;

// One mebibyte per read, write and inflate step; both Unpacker buffers have this size.
constexpr std::size_t copyChunkBytes = 1'048'576;

[[noreturn]] void invalid() { throw OptionalModuleError::invalidArchive(); }

// Little-endian decoders with no bounds check: callers first make sure the 2, 4 or 8 bytes from
// `at` lie inside `bytes`. Example: bytes 01 02 give 0x0201.
std::uint16_t u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}
std::uint32_t u32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(u16(bytes, at)) | static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16;
}
std::uint64_t u64(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint64_t>(u32(bytes, at)) | static_cast<std::uint64_t>(u32(bytes, at + 4)) << 32;
}

void throwIfStopped(const std::stop_token& cancellation) {
    if (cancellation.stop_requested()) throw CancellationError();
}

// One archive, open for one validation or extraction; every read is bounded by the file.
class Reader {
public:
    // O_NONBLOCK keeps the open from hanging on a FIFO before fstat rejects it; the length is
    // taken once, so a file that shrinks later makes readInto hit its end and report an invalid
    // archive.
    explicit Reader(const fs::path& path) : path_(path) {
        file_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!file_) fail("cannot open archive");
        struct stat status {};
        if (::fstat(file_.get(), &status) != 0) fail("cannot measure archive");
        // Only a regular file has a length to bound the reads by.
        if (!S_ISREG(status.st_mode)) invalid();
        length_ = static_cast<std::uint64_t>(status.st_size);
    }

    std::uint64_t length() const { return length_; }

    // The check count > length - offset runs only after offset <= length, so it cannot wrap.
    // Example: length 100, offset 90, count 20 is refused.
    std::string read(std::uint64_t offset, std::uint64_t count) const {
        if (count > OptionalModuleArchive::maximumReadBytes || offset > length_ || count > length_ - offset) invalid();
        std::string bytes(static_cast<std::size_t>(count), '\0');
        readInto(offset, bytes.data(), bytes.size());
        return bytes;
    }

    // Fills `buffer` from `offset`; a file that ends first is a broken archive.
    void readInto(std::uint64_t offset, char* buffer, std::size_t count) const {
        std::size_t filled = 0;
        while (filled < count) {
            // pread keeps no file position, so reads at scattered offsets need no seek; a short
            // read loops for the rest.
            ssize_t n = ::pread(file_.get(), buffer + filled, count - filled, static_cast<off_t>(offset + filled));
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("cannot read archive");
            }
            if (n == 0) invalid();
            filled += static_cast<std::size_t>(n);
        }
    }

private:
    // Open and read failures keep errno in a filesystem_error naming the archive, unlike
    // structural faults, which are invalidArchive.
    [[noreturn]] void fail(const char* what) const {
        throw fs::filesystem_error(what, path_, std::error_code(errno, std::generic_category()));
    }

    fs::path path_;
    FileDescriptor file_;
    std::uint64_t length_ = 0;
};

// Where the central directory lies and how many records it holds, as the end record or its ZIP64
// form states them.
struct Directory {
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

// Reads the last endRecordSearchBytes of the file, the 22-byte end record plus the longest
// possible comment, in one go. Example: a 100,000-byte file gives start 34,443; a 1,000-byte file
// is read whole from 0.
Directory locateDirectory(const Reader& reader) {
    const std::uint64_t length = reader.length();
    const std::uint64_t start =
        length > OptionalModuleArchive::endRecordSearchBytes - 1 ? length - OptionalModuleArchive::endRecordSearchBytes : 0;
    const std::string tail = reader.read(start, length - start);
    if (tail.size() < 22) invalid();

    // The end record is the last signature whose comment runs exactly to the end of the file.
    std::size_t found = std::string::npos;
    // Scans backwards from the last position where a 22-byte record fits; the comment length at
    // offset 20 must make the record end exactly at the file's end, so a signature inside the
    // comment or data does not match.
    for (std::size_t p = tail.size() - 22 + 1; p-- > 0;) {
        if (u32(tail, p) == endRecordSignature && p + 22 + u16(tail, p + 20) == tail.size()) {
            found = p;
            break;
        }
    }
    if (found == std::string::npos) invalid();
    const std::string_view end = std::string_view(tail).substr(found, 22);
    // Both disk numbers must be zero, so archives split over several disks are refused.
    if (u16(end, 4) != 0 || u16(end, 6) != 0) invalid();

    Directory directory;
    const std::uint16_t entriesHere = u16(end, 8);
    const std::uint16_t entriesTotal = u16(end, 10);
    const std::uint32_t size = u32(end, 12);
    const std::uint32_t offset = u32(end, 16);
    // A saturated field means the real values are in the ZIP64 end record, reached through the
    // 20-byte locator right before the end record; the locator must name disk 0 of exactly one
    // disk, and the record's two entry counts must agree.
    if (entriesTotal == 0xFFFF || size == saturated32 || offset == saturated32) {
        const std::uint64_t endPosition = start + found;
        if (endPosition < 20) invalid();
        const std::string locator = reader.read(endPosition - 20, 20);
        if (u32(locator, 0) != zip64LocatorSignature || u32(locator, 4) != 0 || u32(locator, 16) != 1) invalid();
        // The locator's offset is used as is; Reader::read bounds it by the file, so one pointing
        // past the end is invalidArchive.
        const std::string record = reader.read(u64(locator, 8), 56);
        if (u32(record, 0) != zip64EndRecordSignature || u32(record, 16) != 0 || u32(record, 20) != 0 ||
            u64(record, 24) != u64(record, 32)) {
            invalid();
        }
        directory.entries = u64(record, 32);
        directory.size = u64(record, 40);
        directory.offset = u64(record, 48);
    } else {
        // In the plain form, the entries on this disk must equal the total, again refusing split
        // archives.
        if (entriesHere != entriesTotal) invalid();
        directory.entries = entriesTotal;
        directory.size = size;
        directory.offset = offset;
    }

    // Caps the entry count and directory size and requires the directory to lie inside the file;
    // length - offset cannot wrap because offset <= length is checked first.
    if (directory.entries > OptionalModuleArchive::maximumEntries ||
        directory.size > OptionalModuleArchive::maximumDirectoryBytes || directory.offset > length ||
        directory.size > length - directory.offset) {
        invalid();
    }
    return directory;
}

// One central directory record, checked for what every use of the archive requires.
struct Entry {
    // Points into the central directory string read in forEachEntry, so an Entry must not outlive
    // that string.
    std::string_view nameBytes;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0;
    // type holds the masked file-type bits and permissions the low twelve mode bits, of which
    // extract uses only the execute bits.
    std::uint32_t type = 0;
    std::uint32_t permissions = 0;

    // A trailing slash alone marks a folder; each caller checks the type bits against it
    // separately.
    bool isFolder() const { return !nameBytes.empty() && nameBytes.back() == '/'; }
};

// Reads the record at `position` and moves `position` past it.
Entry readEntry(std::string_view directory, std::uint64_t& position) {
    // position never passes directory.size(), since each record is checked to fit before position
    // moves, so the subtraction does not wrap.
    if (directory.size() - position < 46 || u32(directory, position) != centralHeaderSignature) invalid();
    const std::string_view header = directory.substr(position, 46);
    const std::uint64_t nameLength = u16(header, 28);
    const std::uint64_t extraLength = u16(header, 30);
    const std::uint64_t commentLength = u16(header, 32);
    // The three lengths are 16-bit values widened before adding, so a record is at most 46 + 3 ×
    // 65,535 bytes.
    const std::uint64_t recordLength = 46 + nameLength + extraLength + commentLength;
    if (recordLength > directory.size() - position) invalid();

    Entry entry;
    entry.flags = u16(header, 8);
    entry.method = u16(header, 10);
    entry.crc = u32(header, 16);
    // Bit 0 of the flags marks encryption; only stored (0) and deflated (8) data are accepted, and
    // a non-zero disk start at offset 34 is refused.
    if (entry.flags & 0x0001) invalid();
    if (entry.method != 0 && entry.method != 8) invalid();
    if (u16(header, 34) != 0) invalid();
    entry.nameBytes = directory.substr(position + 46, nameLength);
    if (!UTF8::isValid(entry.nameBytes)) invalid();
    const std::uint32_t external = u32(header, 38);
    // The high 16 bits of the external attributes hold the Unix mode. Example: 0x81ED0000 gives
    // type 0x8000 (regular) and permissions 0755.
    entry.type = (external >> 16) & 0xF000;
    entry.permissions = (external >> 16) & 07777;
    if (entry.type != typeNone && entry.type != typeFolder && entry.type != typeRegular) invalid();

    entry.uncompressedSize = u32(header, 24);
    entry.compressedSize = u32(header, 20);
    entry.localHeaderOffset = u32(header, 42);
    // The ZIP64 extra field is sought only when a 32-bit field is saturated; other extra fields
    // are skipped by their 4-byte header, and one whose size runs past the extra area is invalid.
    if (entry.uncompressedSize == saturated32 || entry.compressedSize == saturated32 || entry.localHeaderOffset == saturated32) {
        const std::string_view extra = directory.substr(position + 46 + nameLength, extraLength);
        std::size_t at = 0;
        std::string_view data;
        bool haveZip64 = false;
        while (at < extra.size()) {
            if (extra.size() - at < 4) invalid();
            const std::uint16_t id = u16(extra, at);
            const std::size_t size = u16(extra, at + 2);
            if (size > extra.size() - at - 4) invalid();
            if (id == zip64ExtraID) {
                data = extra.substr(at + 4, size);
                haveZip64 = true;
                break;
            }
            at += 4 + size;
        }
        if (!haveZip64) invalid();
        std::size_t next = 0;
        // The ZIP64 data holds 8-byte values only for the saturated fields, in this fixed order.
        // Example: if only the offset is saturated, its value is the first 8 bytes.
        auto take = [&data, &next](std::uint64_t& field) {
            if (field != saturated32) return;
            if (data.size() - next < 8) invalid();
            field = u64(data, next);
            next += 8;
        };
        take(entry.uncompressedSize);
        take(entry.compressedSize);
        take(entry.localHeaderOffset);
    }
    position += recordLength;
    return entry;
}

// Checks the entry's local header against its central record and returns where its data starts;
// the data must end before the central directory begins.
std::uint64_t localDataStart(const Reader& reader, const Entry& entry, const Directory& directory) {
    // The fixed header and the name the central record expects there, in one read.
    const std::string local = reader.read(entry.localHeaderOffset, 30 + entry.nameBytes.size());
    // Flags, method and name length must equal the central record's, and the name must match byte
    // for byte, so the local header describes the same file the central record does.
    if (u32(local, 0) != localHeaderSignature || u16(local, 6) != entry.flags || u16(local, 8) != entry.method ||
        u16(local, 26) != entry.nameBytes.size()) {
        invalid();
    }
    if (std::string_view(local).substr(30) != entry.nameBytes) invalid();
    // The local extra length at offset 28 may differ from the central one, so the data start uses
    // the local value. Example: header at 0, 5-byte name, 4-byte local extra puts the data at 39.
    const std::uint64_t dataStart = entry.localHeaderOffset + 30 + entry.nameBytes.size() + u16(local, 28);
    // The data must end at or before the central directory's offset.
    if (dataStart > directory.offset || entry.compressedSize > directory.offset - dataStart) invalid();
    return dataStart;
}

// The whole central directory is read once, records are parsed in sequence, and the parse must end
// exactly at its size. Visitors run before that final check, so extract may already have written
// files when it fails.
void forEachEntry(const fs::path& archive, const std::stop_token& cancellation,
                  const std::function<void(const Reader&, const Directory&, const Entry&)>& visit) {
    Reader reader(archive);
    const Directory directory = locateDirectory(reader);
    const std::string central = reader.read(directory.offset, directory.size);
    std::uint64_t position = 0;
    for (std::uint64_t index = 0; index < directory.entries; ++index) {
        throwIfStopped(cancellation);
        const Entry entry = readEntry(central, position);
        visit(reader, directory, entry);
    }
    if (position != directory.size) invalid();
}

// ----- extraction -----

std::vector<std::string> pieces(std::string_view path) {
    // Splits on every slash and keeps empty pieces: "a//b" gives a, empty, b, and "a/" ends with
    // an empty piece. validate skips empty pieces when building folder prefixes.
    std::vector<std::string> result;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('/', start);
        result.emplace_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return result;
        start = end + 1;
    }
}

// Opens (making where missing) each of the first `count` folders of `folders` below `root`, never
// following a link.
FileDescriptor openFolders(int root, const std::vector<std::string>& folders, std::size_t count) {
    // Works on a duplicate so the caller's root descriptor stays open when the result is closed;
    // with count 0 the duplicate of the root is returned.
    FileDescriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current) throw fs::filesystem_error("cannot open destination", std::error_code(errno, std::generic_category()));
    for (std::size_t i = 0; i < count; ++i) {
        // EEXIST is accepted so a folder made by an earlier entry, or already present, is reused;
        // O_NOFOLLOW on the open then refuses a link standing in that name.
        if (::mkdirat(current.get(), folders[i].c_str(), 0755) != 0 && errno != EEXIST) {
            throw fs::filesystem_error("cannot make folder", folders[i], std::error_code(errno, std::generic_category()));
        }
        FileDescriptor next(::openat(current.get(), folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A link or a file in the way of a folder is something the archive did not make.
        if (!next) invalid();
        current = std::move(next);
    }
    return current;
}

// Loops over short writes and EINTR; name only labels the error.
void writeAll(int file, const char* bytes, std::size_t count, const std::string& name) {
    while (count > 0) {
        ssize_t n = ::write(file, bytes, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fs::filesystem_error("cannot write unpacked file", name, std::error_code(errno, std::generic_category()));
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
}

// What one extraction keeps from entry to entry. Modules and app releases are thousands of small
// files: buffers, inflater state or folder descriptors made afresh for each of them cost far more
// than the file itself (a fresh zero-filled megabyte per entry made such an archive take minutes).
class Unpacker {
public:
    // Both buffers start uninitialised since every byte is written before it is read; negative
    // window bits make zlib inflate raw deflate data with no zlib header, the form ZIP entries
    // use.
    explicit Unpacker(int root)
        : root_(root),
          input_(std::make_unique_for_overwrite<char[]>(copyChunkBytes)),
          output_(std::make_unique_for_overwrite<char[]>(copyChunkBytes)) {
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
    }
    // Copies are deleted so inflateEnd runs exactly once for the state inflateInit2 set up.
    ~Unpacker() { inflateEnd(&stream_); }
    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;

    // The folder `path` (pieces `split`) below the root, made where missing.
    void folder(std::string_view path, const std::vector<std::string>& split) {
        // A folder entry named again, or one after its own files, reuses the open descriptor
        // instead of walking from the root.
        if (path == folderPath_ && folder_) return;
        remember(path, openFolders(root_, split, split.size()));
    }

    // The folder that holds the file `path` (pieces `split`), made where missing. Files of one
    // folder usually follow each other, so the previous file's folder is kept open for the next.
    int parentOf(std::string_view path, const std::vector<std::string>& split) {
        // A top-level file goes straight into the root; otherwise the previous parent is reused
        // when its path matches, and openFolders walks all pieces but the last.
        const std::size_t slash = path.rfind('/');
        if (slash == std::string_view::npos) return root_;
        const std::string_view parent = path.substr(0, slash);
        if (parent != folderPath_ || !folder_) remember(parent, openFolders(root_, split, split.size() - 1));
        return folder_.get();
    }

    // Writes the entry's data into `file`, never more than its declared size, and requires exactly
    // that size and the CRC-32 of the central record.
    void unpack(const Reader& reader, const Entry& entry, std::uint64_t dataStart, int file, const std::string& name,
                const std::stop_token& cancellation) {
        // The CRC grows with every chunk written and is compared with the central record only
        // after the last byte.
        uLong crc = crc32(0L, Z_NULL, 0);
        std::uint64_t written = 0;
        std::uint64_t consumed = 0;
        char* const input = input_.get();
        char* const output = output_.get();

        if (entry.method == 0) {
            // Stored data must have equal sizes and is copied straight from the archive through
            // the input buffer.
            if (entry.compressedSize != entry.uncompressedSize) invalid();
            while (consumed < entry.compressedSize) {
                throwIfStopped(cancellation);
                const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(copyChunkBytes, entry.compressedSize - consumed));
                reader.readInto(dataStart + consumed, input, count);
                crc = crc32(crc, reinterpret_cast<const Bytef*>(input), static_cast<uInt>(count));
                writeAll(file, input, count, name);
                consumed += count;
            }
            written = consumed;
        } else {
            // inflateReset reuses the inflater state from entry to entry instead of allocating a
            // new one.
            if (inflateReset(&stream_) != Z_OK) invalid();
            // An empty input forces the first pass to read a chunk.
            stream_.avail_in = 0;
            bool ended = false;
            while (!ended) {
                throwIfStopped(cancellation);
                if (stream_.avail_in == 0) {
                    if (consumed == entry.compressedSize) invalid();  // the stream is cut short
                    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(copyChunkBytes, entry.compressedSize - consumed));
                    reader.readInto(dataStart + consumed, input, count);
                    consumed += count;
                    stream_.next_in = reinterpret_cast<Bytef*>(input);
                    stream_.avail_in = static_cast<uInt>(count);
                }
                stream_.next_out = reinterpret_cast<Bytef*>(output);
                stream_.avail_out = static_cast<uInt>(copyChunkBytes);
                // Z_BUF_ERROR is tolerated because inflate returns it when it cannot progress; the
                // next pass refills the input, and a stream with no input left is caught as cut
                // short.
                const int status = inflate(&stream_, Z_NO_FLUSH);
                if (status == Z_STREAM_END) {
                    ended = true;
                } else if (status != Z_OK && status != Z_BUF_ERROR) {
                    invalid();
                }
                // written never exceeds uncompressedSize, so the subtraction in the size check
                // below cannot wrap.
                const std::size_t produced = copyChunkBytes - stream_.avail_out;
                // Nothing beyond the declared size reaches the disk.
                if (produced > entry.uncompressedSize - written) invalid();
                crc = crc32(crc, reinterpret_cast<const Bytef*>(output), static_cast<uInt>(produced));
                writeAll(file, output, produced, name);
                written += produced;
            }
        }
        // Compressed bytes after the stream's end are not read; size and CRC must both match
        // exactly.
        if (written != entry.uncompressedSize || crc != entry.crc) invalid();
    }

private:
    // Moving the new descriptor in closes the previously remembered folder.
    void remember(std::string_view path, FileDescriptor descriptor) {
        folder_ = std::move(descriptor);
        folderPath_.assign(path);
    }

    int root_;
    std::unique_ptr<char[]> input_;
    std::unique_ptr<char[]> output_;
    z_stream stream_{};
    std::string folderPath_;
    FileDescriptor folder_;
};

}  // namespace

// Builds a map of the package's paths and the set of folder prefixes its files need, then visits
// every entry. Example: "lib/x/y.so" adds "lib/" and "lib/x/", the only folder entries it allows.
void OptionalModuleArchive::validate(const fs::path& archive, const OptionalModulePackage& package, std::stop_token cancellation) {
    std::unordered_map<std::string_view, const OptionalModuleFile*> files;
    std::unordered_set<std::string> parents;
    for (const auto& file : package.files) {
        files.emplace(file.path, &file);
        std::string prefix;
        const auto split = pieces(file.path);
        for (std::size_t i = 0; i + 1 < split.size(); ++i) {
            if (split[i].empty()) continue;
            prefix += split[i];
            prefix += '/';
            parents.insert(prefix);
        }
    }
    // A package that lists "a" and "a/b" passes every other rule yet can never be laid out.
    std::vector<std::string_view> listed;
    listed.reserve(package.files.size());
    for (const auto& file : package.files) listed.emplace_back(file.path);
    if (OptionalModuleCatalog::usesAFileAsAFolder(listed)) invalid();
    std::unordered_set<std::string_view> seen;
    std::unordered_set<std::string_view> found;

    forEachEntry(archive, cancellation, [&](const Reader& reader, const Directory& directory, const Entry& entry) {
        // The name views point into the central directory string, which lives until forEachEntry
        // returns.
        if (!seen.insert(entry.nameBytes).second) invalid();
        if (entry.isFolder()) {
            // A folder entry must be a prefix some listed file needs, empty, and not typed as a
            // regular file.
            if (!parents.count(std::string(entry.nameBytes)) || entry.uncompressedSize != 0 || entry.type == typeRegular) invalid();
        } else {
            if (!OptionalModuleCatalog::isSafePath(entry.nameBytes)) invalid();
            auto match = files.find(entry.nameBytes);
            if (match == files.end()) invalid();
            // A file entry must be listed with the same size; a negative listed size is refused
            // before the unsigned comparison.
            if (match->second->byteSize < 0 || entry.uncompressedSize != static_cast<std::uint64_t>(match->second->byteSize)) invalid();
            if (entry.type == typeFolder) invalid();
            found.insert(entry.nameBytes);
        }
        // Called only for its checks, since nothing is unpacked here.
        localDataStart(reader, entry, directory);
    });
    // Duplicates are already refused, so equal counts mean every listed file appeared once.
    if (found.size() != files.size()) invalid();
}

// Runs the same entry checks as validate, but a folder name must pass isSafePath without its
// trailing slash instead of matching a package.
std::vector<std::string> OptionalModuleArchive::list(const fs::path& archive, std::stop_token cancellation) {
    std::vector<std::string> names;
    std::unordered_set<std::string_view> seen;
    forEachEntry(archive, cancellation, [&](const Reader& reader, const Directory& directory, const Entry& entry) {
        if (!seen.insert(entry.nameBytes).second) invalid();
        if (entry.isFolder()) {
            if (!OptionalModuleCatalog::isSafePath(entry.nameBytes.substr(0, entry.nameBytes.size() - 1)) ||
                entry.uncompressedSize != 0 || entry.type == typeRegular) {
                invalid();
            }
        } else {
            if (!OptionalModuleCatalog::isSafePath(entry.nameBytes) || entry.type == typeFolder) invalid();
        }
        localDataStart(reader, entry, directory);
        // Names are copied because the views die with the central directory string when
        // forEachEntry returns.
        names.emplace_back(entry.nameBytes);
    });
    // A file that another entry needs as its folder would stop the unpacking half-way.
    const std::vector<std::string_view> listed(names.begin(), names.end());
    if (OptionalModuleCatalog::usesAFileAsAFolder(listed)) invalid();
    return names;
}

void OptionalModuleArchive::extract(const fs::path& archive, const fs::path& destination, std::stop_token cancellation) {
    // The path is checked for links first, then opened with O_NOFOLLOW so its last component
    // cannot be a link; ELOOP or ENOTDIR there becomes unsafePath.
    OptionalModuleFiles::assertNoLinks(destination);
    FileDescriptor root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) {
        if (errno == ELOOP || errno == ENOTDIR) throw OptionalModuleError::unsafePath();
        throw fs::filesystem_error("cannot open destination", destination, std::error_code(errno, std::generic_category()));
    }

    // The Unpacker holds the root only by number, so root must stay open until forEachEntry
    // returns.
    Unpacker unpacker(root.get());
    forEachEntry(archive, cancellation, [&](const Reader& reader, const Directory& directory, const Entry& entry) {
        // Folder names lose their trailing slash so folders and files go through the same
        // isSafePath rule and the same splitting.
        const std::string_view path = entry.isFolder() ? entry.nameBytes.substr(0, entry.nameBytes.size() - 1) : entry.nameBytes;
        if (!OptionalModuleCatalog::isSafePath(path)) invalid();
        const auto split = pieces(path);
        if (entry.isFolder()) {
            if (entry.type == typeRegular || entry.uncompressedSize != 0) invalid();
            unpacker.folder(path, split);
            return;
        }
        if (entry.type == typeFolder) invalid();
        // The local header is checked before any folder or file for this entry is made.
        const std::uint64_t dataStart = localDataStart(reader, entry, directory);
        const int parent = unpacker.parentOf(path, split);
        const std::string name(path);
        // O_EXCL with O_NOFOLLOW refuses any existing name, a link included; the file starts
        // owner-only and gets its final mode after its data is written.
        FileDescriptor file(::openat(parent, split.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) {
            // An existing entry (a repeated name, or anything planted there) is never overwritten.
            if (errno == EEXIST || errno == ELOOP || errno == EISDIR || errno == ENOTDIR) invalid();
            throw fs::filesystem_error("cannot create unpacked file", name, std::error_code(errno, std::generic_category()));
        }
        unpacker.unpack(reader, entry, dataStart, file.get(), name, cancellation);
        // Any execute bit makes the file 0755, otherwise 0644; other permission bits are ignored.
        // Example: 0700 gives 0755 and 0600 gives 0644.
        const mode_t mode = (entry.permissions & 0111) ? 0755 : 0644;
        // close is checked too, since it can report a failed write; either failure becomes a
        // filesystem_error carrying errno.
        if (::fchmod(file.get(), mode) != 0 || file.close() != 0) {
            throw fs::filesystem_error("cannot finish unpacked file", name, std::error_code(errno, std::generic_category()));
        }
    });
}

}  // namespace stagora
