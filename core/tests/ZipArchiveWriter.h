/*
 * Builds ZIP bytes in memory: each entry gets a local header followed by its payload, while its
 * central-directory record is gathered in a second buffer that is appended after the last payload,
 * followed by an optional ZIP64 end record and locator and then the classic end record. ZipEntry's
 * optional fields each override one value buildZip would otherwise derive from the data, so a test
 * can make the local and central headers disagree. writeZip only writes buildZip's result to a
 * file.
 */
#pragma once

// Writes ZIP archives for tests, well-formed by default and with knobs for every way an archive
// can lie: sizes, CRCs, names and flags that differ between the two headers, ZIP64 fields,
// comments, trailing bytes.

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace stagora::testing {

struct ZipEntry {
    std::string name;
    std::string data;                  // the uncompressed bytes
    std::uint16_t method = 0;          // 8 deflates; any other value stores the bytes under that method
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> unixMode = 0100644;  // nothing: no Unix attributes (type 0)

    std::optional<std::uint64_t> declaredSize;        // uncompressed size in both headers
    std::optional<std::uint64_t> declaredCompressedSize;
    std::optional<std::uint32_t> crc;
    std::optional<std::string> localName;
    std::optional<std::uint16_t> localFlags;
    std::optional<std::uint16_t> localMethod;
    std::optional<std::uint64_t> localHeaderOffset;   // points the central record elsewhere
    bool zip64 = false;                // central sizes and offset saturated, values in an 0x0001 field
    bool zip64WithoutField = false;    // saturated, but the extra field has another ID
    std::string centralComment;
};

struct ZipOptions {
    std::string comment;
    std::string trailing;              // bytes after the end record
    bool zip64End = false;             // ZIP64 end record and locator, saturated end record
};

// Little-endian, as every ZIP field is; each wider writer emits the low half first, so putU64
// writes the low 32 bits before the high ones.
inline void putU16(std::string& out, std::uint64_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
inline void putU32(std::string& out, std::uint64_t value) {
    putU16(out, value & 0xFFFF);
    putU16(out, (value >> 16) & 0xFFFF);
}
inline void putU64(std::string& out, std::uint64_t value) {
    putU32(out, value & 0xFFFFFFFF);
    putU32(out, value >> 32);
}

inline std::string rawDeflate(const std::string& data) {
    z_stream stream{};
    // Negative window bits make zlib write a raw deflate stream with no zlib header or trailer,
    // which is what ZIP method 8 holds; deflateBound sizes the buffer so one Z_FINISH call
    // completes the stream, and the string is then cut to total_out.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

inline std::uint32_t crcOf(const std::string& data) {
    // crc32 with a null buffer returns the starting value, and the data's CRC is computed from it.
    return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

inline std::string buildZip(const std::vector<ZipEntry>& entries, const ZipOptions& options = {}) {
    std::string out;
    std::string central;
    for (const auto& entry : entries) {
        const std::string payload = entry.method == 8 ? rawDeflate(entry.data) : entry.data;
        // The CRC and uncompressed size describe the data before deflating, while the compressed
        // size describes the payload actually written.
        const std::uint32_t crc = entry.crc.value_or(crcOf(entry.data));
        const std::uint64_t size = entry.declaredSize.value_or(entry.data.size());
        const std::uint64_t compressed = entry.declaredCompressedSize.value_or(payload.size());
        // Defaults to the current length of out, which is where this entry's local header is about
        // to start.
        const std::uint64_t offset = entry.localHeaderOffset.value_or(out.size());
        const std::string localName = entry.localName.value_or(entry.name);

        putU32(out, 0x04034b50);
        putU16(out, 20);
        putU16(out, entry.localFlags.value_or(entry.flags));
        putU16(out, entry.localMethod.value_or(entry.method));
        putU32(out, 0);  // time and date
        putU32(out, crc);
        // Values above 0xFFFFFFFE become 0xFFFFFFFF, the ZIP64 marker, and the local header never
        // carries an extra field, so a declared size of 0x100000000 shows up here only as that
        // marker.
        putU32(out, compressed > 0xFFFFFFFE ? 0xFFFFFFFF : compressed);
        putU32(out, size > 0xFFFFFFFE ? 0xFFFFFFFF : size);
        putU16(out, localName.size());
        putU16(out, 0);
        out += localName;
        out += payload;

        const bool saturated = entry.zip64 || entry.zip64WithoutField;
        std::string extra;
        // Both flags saturate the central sizes and offset; zip64 stores the real values in an
        // extra field with ID 0x0001, while zip64WithoutField writes the same 24 bytes under ID
        // 0x5455, leaving no ZIP64 field to resolve them.
        if (saturated) {
            putU16(extra, entry.zip64 ? 0x0001 : 0x5455);
            putU16(extra, 24);
            putU64(extra, size);
            putU64(extra, compressed);
            putU64(extra, offset);
        }
        putU32(central, 0x02014b50);
        putU16(central, entry.unixMode ? (3 << 8) | 20 : 20);  // made by Unix, or by a system without modes
        putU16(central, 20);
        putU16(central, entry.flags);
        putU16(central, entry.method);
        putU32(central, 0);
        putU32(central, crc);
        putU32(central, saturated ? 0xFFFFFFFF : compressed);
        putU32(central, saturated ? 0xFFFFFFFF : size);
        putU16(central, entry.name.size());
        putU16(central, extra.size());
        putU16(central, entry.centralComment.size());
        putU16(central, 0);  // disk
        putU16(central, 0);  // internal attributes
        // The Unix mode goes in the high 16 bits of the external attributes, so 0100644 is written
        // as 0x81A40000.
        putU32(central, entry.unixMode ? static_cast<std::uint64_t>(*entry.unixMode) << 16 : 0);
        putU32(central, saturated ? 0xFFFFFFFF : offset);
        central += entry.name;
        central += extra;
        central += entry.centralComment;
    }
    // The central directory starts right after the last payload.
    const std::uint64_t centralOffset = out.size();
    out += central;
    // The ZIP64 end record holds a record size of 44 and the real counts, size and offset, and the
    // locator after it points to that record; the classic end record then carries only saturated
    // values.
    if (options.zip64End) {
        const std::uint64_t recordOffset = out.size();
        putU32(out, 0x06064b50);
        putU64(out, 44);
        putU16(out, 45);
        putU16(out, 45);
        putU32(out, 0);
        putU32(out, 0);
        putU64(out, entries.size());
        putU64(out, entries.size());
        putU64(out, central.size());
        putU64(out, centralOffset);
        putU32(out, 0x07064b50);
        putU32(out, 0);
        putU64(out, recordOffset);
        putU32(out, 1);
    }
    putU32(out, 0x06054b50);
    putU16(out, 0);
    putU16(out, 0);
    putU16(out, options.zip64End ? 0xFFFF : entries.size());
    putU16(out, options.zip64End ? 0xFFFF : entries.size());
    putU32(out, options.zip64End ? 0xFFFFFFFF : central.size());
    putU32(out, options.zip64End ? 0xFFFFFFFF : centralOffset);
    putU16(out, options.comment.size());
    out += options.comment;
    out += options.trailing;
    return out;
}

inline void writeZip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries, const ZipOptions& options = {}) {
    const std::string bytes = buildZip(entries, options);
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace stagora::testing
