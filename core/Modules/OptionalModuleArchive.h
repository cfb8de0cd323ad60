#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "Modules/OptionalModulePackage.h"

namespace stagora {

// Module packages arrive as ZIP archives. Before anything is unpacked the central directory is
// read and held against the package's file list; unpacking then writes only below the
// destination folder, never through a link and never over an existing file.
class OptionalModuleArchive {
public:
    OptionalModuleArchive() = delete;

    static constexpr std::uint64_t endRecordSearchBytes = 22 + 65'535;
    static constexpr std::uint64_t maximumEntries = 200'000;
    static constexpr std::uint64_t maximumDirectoryBytes = 134'217'728;
    static constexpr std::uint64_t maximumReadBytes = 134'217'728;

    // Proves that the archive holds exactly the package's files (names, sizes), with only the
    // folders above them, stored or deflated, unencrypted, without links or other special
    // entries, every local header agreeing with the central one and every entry's data lying
    // before the central directory. A package that lists a file where another of its files needs
    // a folder ("a" and "a/b") can never be unpacked and is refused too. Nothing is decompressed.
    // Throws
    // OptionalModuleError::invalidArchive for every broken rule, std::filesystem::filesystem_error
    // when the file cannot be opened or read, and CancellationError when `cancellation` is
    // requested between two entries.
    static void validate(const std::filesystem::path& archive, const OptionalModulePackage& package,
                         std::stop_token cancellation = {});

    // The entry names of an archive that meets every structural rule of validate(), without a
    // package to hold it against: each name is unique, a safe relative path (folders with a
    // trailing "/"), and a folder or regular file, and no file is where another entry needs a
    // folder. Throws what validate() throws.
    static std::vector<std::string> list(const std::filesystem::path& archive, std::stop_token cancellation = {});

    // Unpacks every entry below `destination`, an existing folder reached without links. Folders
    // are made with mkdirat and opened without following links; files are created exclusively
    // (an existing name, a planted link included, is never written through or over). Link,
    // device and other special entries, unsafe names, sizes or CRC-32 values that the data does
    // not match, and data that inflates past its declared size are
    // OptionalModuleError::invalidArchive; whatever was written before stays for the caller to
    // remove. Reading the archive or writing a file may also throw
    // std::filesystem::filesystem_error; `cancellation` is checked between entries and chunks.
    static void extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                        std::stop_token cancellation = {});
};

}  // namespace stagora
