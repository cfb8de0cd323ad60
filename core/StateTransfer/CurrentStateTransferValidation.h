#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Models/CurrentStateTransferFileStamp.h"
#include "StateTransfer/CurrentStateTransferValidationError.h"

// The rules that a transferred data folder and each transferred document must pass.
// A broken rule throws CurrentStateTransferValidationError; a failure of the file layer
// (status, listing, reading) is thrown as std::filesystem::filesystem_error, so that the
// transfer can tell the two apart.
namespace stagora::CurrentStateTransferValidation {

inline constexpr std::uint64_t maximumDocumentBytes = 67'108'864;       // 64 MiB
inline constexpr std::uint64_t maximumVisualFileBytes = 104'857'600;    // 100 MiB
inline constexpr std::uint64_t maximumTotalBytes = 2'147'483'648;       // 2 GiB
inline constexpr int maximumDepth = 16;
inline constexpr std::size_t maximumEntries = 16'384;
inline constexpr std::size_t maximumDrafts = 64;

inline constexpr std::string_view visualFolderName = "setlists.json.visual-shows";

// Stamps by path relative to the item: "" for the item itself, "songs/a.json" below it.
using Stamps = std::map<std::string, CurrentStateTransferFileStamp>;

// Validates the item at `item`, transferred under `filename` (which picks the rules), and
// returns the stamps of everything it examined.
Stamps validate(const std::filesystem::path& item, std::string_view filename);

// A source or destination data folder: a canonical real folder of the real user, closed
// to writes by others.
void validateDirectory(const std::filesystem::path& directory);

// The content rules of the document named `filename` ("shows.json" inside the visual folder).
void validateDocument(std::string_view bytes, std::string_view filename);

// The names in a folder, "." and ".." left out. Takes over `folderFD`, a descriptor of the
// folder just opened or duplicated by the caller; -1 (a failed open or dup) is reported
// with its errno. Failures are the file layer's, naming `folder`.
std::vector<std::string> entriesOf(int folderFD, const std::filesystem::path& folder);

}  // namespace stagora::CurrentStateTransferValidation
