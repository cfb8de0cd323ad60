#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "Models/SecureLocalFileSnapshot.h"

// Reads a small file that another process of the same user hands over through a private
// folder. The bytes come back only when the folder, the file and the read all pass their
// checks before and after the read; every failure, of whatever kind, gives nothing.
namespace stagora::SecureLocalFileReader {

// The moments between the checks at which another process may interfere; tests act there.
enum class Moment { afterExamination, afterRead };
using Interleave = std::function<void(Moment)>;

// `file` must be absolute ("." and ".." are resolved textually first). Its folder must
// be the effective user's and closed to group and others; the file must be the
// effective user's regular file of 1 to `maximumBytes` bytes whose permission bits equal
// `exactPermissions`.
std::optional<SecureLocalFileSnapshot> read(const std::filesystem::path& file, std::int64_t maximumBytes,
                                            std::uint16_t exactPermissions, const Interleave& interleave = {});

}  // namespace stagora::SecureLocalFileReader
