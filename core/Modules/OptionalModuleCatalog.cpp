/*
 * Loads and checks the module catalog shipped in the application bundle, and provides the path and
 * format checks that the archive code reuses. load bounds the catalog file by kind and size,
 * parses it strictly, and builds packages through fromJSON; validate then enforces schema 2,
 * unique IDs, this platform and build architecture, well-formed versions and hashes, size limits,
 * and per package unique paths accepted by isSafePath whose sizes add up exactly to
 * installedBytes. Any failure in that chain gives an empty catalog flagged as damaged, while a
 * missing file gives an empty catalog that is not.
 */
#include "Modules/OptionalModuleCatalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <unordered_set>

#include "Modules/OptionalModuleError.h"
#include "Platform/BoundedFileReader.h"
#include "Platform/FileDescriptor.h"
#include "Support/StrictJSON.h"

namespace stagora {

namespace {

// ASCII-only tests that do not depend on the locale.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlphanumeric(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$
bool isPackageVersion(std::string_view text) {
    // Example: "1.2.0-beta" passes; "-1" fails on its first character and a 129-character version
    // fails on length.
    if (text.empty() || text.size() > 128 || !isAlphanumeric(text[0])) return false;
    for (char c : text.substr(1)) {
        if (!isAlphanumeric(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

// ^[0-9]{1,2}\.[0-9]{1,2}(\.[0-9]{1,2})?$
bool isMinimumSystemVersion(std::string_view text) {
    int pieces = 0;
    std::size_t at = 0;
    while (true) {
        std::size_t start = at;
        while (at < text.size() && isDigit(text[at])) ++at;
        const std::size_t length = at - start;
        if (length < 1 || length > 2) return false;
        ++pieces;
        if (at == text.size()) break;
        if (text[at] != '.') return false;
        ++at;
    }
    return pieces == 2 || pieces == 3;
}

}  // namespace

// Upper-case hex is refused, so hashes compare as plain strings.
bool OptionalModuleCatalog::isLowerHexSHA256(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
    }
    return true;
}

// Compared with each package's architecture in validate; a build for any other CPU does not
// compile.
std::string_view OptionalModuleCatalog::buildArchitecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
#error "unknown build architecture"
#endif
}

bool OptionalModuleCatalog::isSafePath(std::string_view path) {
    // Only letters, digits and the characters _@.+/ space ( ) - are accepted, so backslashes,
    // control bytes and non-ASCII bytes are refused.
    if (path.empty() || path.size() > maximumPathBytes) return false;
    for (char c : path) {
        if (!isAlphanumeric(c) && std::string_view("_@.+/ ()-").find(c) == std::string_view::npos) return false;
    }
    if (path.front() == '/' || path.back() == '/') return false;
    std::size_t start = 0;
    // Checks every slash-separated piece, the last included, where end becomes path.size() and
    // start then passes it. Empty pieces ("a//b"), ".", ".." and pieces with a leading or trailing
    // space are refused.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(start, end - start);
        if (piece.empty() || piece == "." || piece == ".." || piece.front() == ' ' || piece.back() == ' ') return false;
        start = end + 1;
    }
    return true;
}

// Names ending in a slash are folders and never count as files; each prefix before a slash is then
// looked up. Example: ["a", "a/b"] finds "a" and returns true, while ["a/", "a/b"] returns false.
bool OptionalModuleCatalog::usesAFileAsAFolder(std::span<const std::string_view> paths) {
    std::unordered_set<std::string_view> files;
    files.reserve(paths.size());
    for (std::string_view path : paths) {
        if (!path.empty() && path.back() != '/') files.insert(path);
    }
    for (std::string_view path : paths) {
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            if (files.contains(path.substr(0, slash))) return true;
        }
    }
    return false;
}

void OptionalModuleCatalog::validate() const {
    auto fail = [] { throw OptionalModuleError::invalidCatalog(); };
    // Every broken rule throws invalidCatalog, so the first failure ends the check.
    if (schemaVersion != 2 || modules.size() > maximumModules) fail();
    std::set<OptionalModuleID> ids;
    for (const auto& package : modules) {
        if (!ids.insert(package.id).second) fail();
    }
    for (const auto& package : modules) {
        // Each package must be for this platform and for the architecture this binary was built
        // for.
        if (package.platform != platformName || package.architecture != buildArchitecture()) fail();
        if (!isPackageVersion(package.version) || !isMinimumSystemVersion(package.minimumMacOS) ||
            !isLowerHexSHA256(package.sha256)) {
            fail();
        }
        if (package.downloadBytes < 1 || package.downloadBytes > maximumPackageBytes || package.installedBytes < 1 ||
            package.installedBytes > maximumPackageBytes) {
            fail();
        }
        if (package.files.empty() || package.files.size() > maximumFiles) fail();
        std::unordered_set<std::string_view> paths;
        paths.reserve(package.files.size());
        for (const auto& file : package.files) {
            if (!paths.insert(file.path).second) fail();
        }
        // Sizes are bounded by installedBytes at every step, so the total cannot overflow.
        std::int64_t total = 0;
        for (const auto& file : package.files) {
            if (!isSafePath(file.path) || !isLowerHexSHA256(file.sha256)) fail();
            if (file.byteSize < 0 || file.byteSize > package.installedBytes) fail();
            total += file.byteSize;
            if (total > package.installedBytes) fail();
        }
        if (total != package.installedBytes) fail();
        // A package whose unpacked tree cannot exist is never worth downloading.
        std::vector<std::string_view> listed(paths.begin(), paths.end());
        if (usesAFileAsAFolder(listed)) fail();
    }
}

// Returns nullopt when the object, schemaVersion or modules array is missing or mistyped, or when
// any single package fails to parse; the schema value itself is checked later by validate.
std::optional<OptionalModuleCatalog> OptionalModuleCatalog::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    auto schema = StrictJSON::integer(object, "schemaVersion");
    const nlohmann::json* modules = StrictJSON::member(object, "modules");
    if (!schema || !modules || !modules->is_array()) return std::nullopt;
    OptionalModuleCatalog catalog;
    catalog.schemaVersion = *schema;
    for (const auto& element : *modules) {
        auto package = OptionalModulePackage::fromJSON(element);
        if (!package) return std::nullopt;
        catalog.modules.push_back(std::move(*package));
    }
    return catalog;
}

OptionalModuleCatalog::Loaded OptionalModuleCatalog::load(const ApplicationBundle& bundle) {
    if (!bundle.resources()) return {};
    return load(*bundle.resources() / "OptionalModules" / "catalog.json");
}

OptionalModuleCatalog::Loaded OptionalModuleCatalog::load(const std::filesystem::path& catalogFile) {
    struct stat status {};
    if (::stat(catalogFile.c_str(), &status) != 0) {
        // Nothing there is an empty catalog; something there that cannot be examined is a damaged one.
        return {OptionalModuleCatalog{}, errno != ENOENT && errno != ENOTDIR};
    }
    const Loaded invalid{OptionalModuleCatalog{}, true};
    // Only a regular file within maximumFileBytes is read, and the same cap bounds both the reader
    // and the parser.
    if (!S_ISREG(status.st_mode) || status.st_size > maximumFileBytes) return invalid;
    // The bundle belongs to whoever installed the application, so only kind and size are checked.
    FileDescriptor fd(::open(catalogFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return invalid;
    auto bytes = BoundedFileReader::readUpTo(fd.get(), static_cast<std::size_t>(maximumFileBytes));
    if (!bytes) return invalid;
    auto document = StrictJSON::tryParse(*bytes, static_cast<std::size_t>(maximumFileBytes));
    if (!document) return invalid;
    auto catalog = fromJSON(*document);
    if (!catalog) return invalid;
    // Only OptionalModuleError is caught, the error validate throws; the catalog is returned
    // unflagged only when every check passes.
    try {
        catalog->validate();
    } catch (const OptionalModuleError&) {
        return invalid;
    }
    return {std::move(*catalog), false};
}

}  // namespace stagora
