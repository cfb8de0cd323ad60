/*
 * Installs the REAPER-side pieces, the Lua connector script and two VST3 bundles, from their
 * sources into the user's REAPER folders. It reports one row per component, with the bundled
 * runtime as a fourth row that is only inspected. `targets` pairs each component with its source
 * and destination. `inspect` only reads, `installAvailableUserComponents` fills in what is
 * missing, and `synchronizeComponents` also replaces what differs. `install` copies a source into
 * a hidden staging item beside the destination, renames or swaps it into place, and turns any
 * exception into a failed or deferred row instead of throwing.
 */
#include "Reaper/ComponentInstaller.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <pugixml.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "Models/OptionalModuleID.h"
#include "Models/PackagedRuntimeBuildIdentity.h"
#include "Platform/AtomicFileWriter.h"
#include "Platform/BoundedFileReader.h"
#include "Platform/FileDescriptor.h"
#include "Reaper/ReaperSetupFiles.h"
#include "Reaper/ReaperSetupService.h"
#include "Support/AppLanguage.h"
#include "Support/UTF8.h"
#include "Support/UUID.h"

namespace stagora {

namespace fs = std::filesystem;

namespace {

// Upper bounds, in bytes, on the Info.plist and Lua script that version reading loads; copies move
// data in 64 KiB chunks.
constexpr std::int64_t plistLimit = 1'048'576;
constexpr std::int64_t scriptVersionLimit = 2'097'151;
constexpr std::size_t copyChunkBytes = 1 << 16;

// The default argument is read at the call, so this must run right after the failing system call,
// before anything else can change errno.
[[noreturn]] void throwSystem(const char* what, const fs::path& path, int error = errno) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Uses lstat, not stat, so a symbolic link counts as present even when its target is missing.
bool itemExists(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::string installedNote() {
    return localized("Установлен в пользовательский каталог; готовность проверяется отдельно.",
                     "Installed in the user folder; readiness is checked separately.");
}
std::string appSource() {
    return localized("Источник: файлы установки внутри приложения.", "Source: installation files inside the app.");
}
std::string moduleSource() {
    return localized("Источник: загруженный модуль плагина.", "Source: the downloaded plug-in module.");
}
std::string runtimeSource() {
    return localized("Источник: runtime и базовые зависимости внутри приложения.",
                     "Source: runtime and base dependencies inside the app.");
}
std::string pluginMissing(std::string_view name) {
    return localized("Плагин загружается отдельным модулем: нажмите «Установить» у " + std::string(name) +
                         " на главном экране.",
                     "The plug-in is downloaded as a separate module: click “Install” next to " + std::string(name) +
                         " on the main screen.");
}

// Removes an item the operation made for itself, whatever way the operation leaves.
class TemporaryItem {
public:
    // Made before the item it guards, so both a throw later in the scope and a normal return
    // remove the item; errors of the removal are dropped. When a rename has already moved the item
    // away, removing the now missing path does nothing.
    explicit TemporaryItem(fs::path path) : path_(std::move(path)) {}
    ~TemporaryItem() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TemporaryItem(const TemporaryItem&) = delete;
    TemporaryItem& operator=(const TemporaryItem&) = delete;

private:
    fs::path path_;
};

// O_NONBLOCK keeps open from hanging on a FIFO or device before fstat rejects anything that is not
// a regular file. The copy is created with O_EXCL and mode 0600, so an existing item at `to` makes
// this fail. The real permission bits are set only after every byte is written, and the copy is
// flushed with fsync; an error from close is reported too.
void copyFile(const fs::path& from, const fs::path& to, mode_t mode, std::string& buffer) {
    FileDescriptor in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) throwSystem("cannot open the file to copy", from);
    struct stat status {};
    if (::fstat(in.get(), &status) != 0) throwSystem("cannot examine the file to copy", from);
    if (!S_ISREG(status.st_mode)) throw ReaperSetupFileError::unsafePath();
    FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) throwSystem("cannot create the copy", to);
    while (true) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // EAGAIN is retried along with EINTR because the source was opened non-blocking.
            if (errno == EINTR || errno == EAGAIN) continue;
            throwSystem("cannot read the file to copy", from);
        }
        if (n == 0) break;
        if (int error = AtomicFileWriter::writeAll(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
            throwSystem("cannot write the copy", to, error);
        }
    }
    // The 07777 mask keeps the permission, set-id and sticky bits of the source and drops the
    // file-type bits of st_mode.
    if (::fchmod(out.get(), mode & 07777) != 0) throwSystem("cannot set the copy's permissions", to);
    if (::fsync(out.get()) != 0) throwSystem("cannot flush the copy", to);
    if (int error = out.close()) throwSystem("cannot close the copy", to, error);
}

// Our own walk: regular files and folders only, permission bits kept, links refused. `buffer`
// carries the bytes of every file of the walk, so a bundle of many files does not make (and
// zero) one per file.
void copyItem(const fs::path& from, const fs::path& to, std::string& buffer) {
    // lstat is used so that a link is seen as a link and refused rather than followed.
    struct stat status {};
    if (::lstat(from.c_str(), &status) != 0) throwSystem("cannot examine the item to copy", from);
    if (S_ISREG(status.st_mode)) return copyFile(from, to, status.st_mode, buffer);
    if (!S_ISDIR(status.st_mode)) throw ReaperSetupFileError::unsafePath();
    // The folder starts as 0700 so it can be filled even when the source folder is read-only; its
    // real bits are applied only after every child has been copied.
    if (::mkdir(to.c_str(), 0700) != 0) throwSystem("cannot create the folder copy", to);
    std::vector<fs::path> children;
    for (const auto& entry : fs::directory_iterator(from)) children.push_back(entry.path().filename());
    for (const auto& name : children) copyItem(from / name, to / name, buffer);
    if (::chmod(to.c_str(), status.st_mode & 07777) != 0) throwSystem("cannot set the folder's permissions", to);
}

// Entry point for a whole walk: one 64 KiB buffer is made here and reused for every file below
// `from`.
void copyItem(const fs::path& from, const fs::path& to) {
    std::string buffer(copyChunkBytes, '\0');
    copyItem(from, to, buffer);
}

// Compares two files chunk by chunk. A pair of chunks that differ, an open that fails, or a failed
// read on either side gives false. The caller has already matched the sizes, so the first chunk
// shorter than `chunk` marks the end of both files.
bool sameFileContents(const fs::path& a, const fs::path& b) {
    FileDescriptor first(::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    FileDescriptor second(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!first || !second) return false;
    constexpr std::size_t chunk = 1 << 16;
    std::string x, y;
    while (true) {
        // Each call fills the buffer to `chunk` bytes unless the file ends first.
        if (BoundedFileReader::readAtMost(first.get(), chunk - 1, x) != 0 ||
            BoundedFileReader::readAtMost(second.get(), chunk - 1, y) != 0) {
            return false;
        }
        if (x != y) return false;
        if (x.size() < chunk) return true;
    }
}

// Files byte for byte, folders as whole trees.
bool sameContents(const fs::path& a, const fs::path& b) {
    // Anything other than two regular files or two folders, links included, counts as different.
    // Regular files must match in size before their bytes are read. Folders must hold the same
    // sorted list of names, and each pair of children must match by recursion.
    struct stat first {}, second {};
    if (::lstat(a.c_str(), &first) != 0 || ::lstat(b.c_str(), &second) != 0) return false;
    if (S_ISREG(first.st_mode) && S_ISREG(second.st_mode)) {
        return first.st_size == second.st_size && sameFileContents(a, b);
    }
    if (!S_ISDIR(first.st_mode) || !S_ISDIR(second.st_mode)) return false;
    auto names = [](const fs::path& folder) {
        std::vector<std::string> list;
        for (const auto& entry : fs::directory_iterator(folder)) list.push_back(entry.path().filename().string());
        std::sort(list.begin(), list.end());
        return list;
    };
    auto left = names(a);
    if (left != names(b)) return false;
    return std::all_of(left.begin(), left.end(), [&](const std::string& name) { return sameContents(a / name, b / name); });
}

// Reads at most `limit` bytes from a file of any owner, with no mode bits refused, and gives
// nothing when BoundedFileReader reports failure.
std::optional<std::string> readSmallFile(const fs::path& path, std::int64_t limit) {
    BoundedFileReader::Rules rules;
    rules.maximumBytes = limit;
    rules.owner = BoundedFileReader::Owner::anyone;
    rules.forbiddenModeBits = 0;
    auto result = BoundedFileReader::read(path, rules);
    if (!result) return std::nullopt;
    return std::move(result.bytes);
}

// Looks for the key CFBundleShortVersionString directly under plist/dict in the bundle's
// Contents/Info.plist. Its value is the next element sibling, with text and comments skipped, and
// must be a <string>. For <key>CFBundleShortVersionString</key><string>1.4.2</string> the result
// is "1.4.2". A value of another element type gives nothing instead of moving on to later keys.
std::optional<std::string> bundleShortVersion(const fs::path& bundle) {
    auto bytes = readSmallFile(bundle / "Contents" / "Info.plist", plistLimit);
    if (!bytes) return std::nullopt;
    pugi::xml_document document;
    if (!document.load_buffer(bytes->data(), bytes->size(), pugi::parse_default, pugi::encoding_utf8)) return std::nullopt;
    pugi::xml_node dictionary = document.child("plist").child("dict");
    for (pugi::xml_node key = dictionary.child("key"); key; key = key.next_sibling("key")) {
        if (std::string_view(key.text().get()) != "CFBundleShortVersionString") continue;
        pugi::xml_node value = key.next_sibling();
        while (value && value.type() != pugi::node_element) value = value.next_sibling();
        if (!value || std::string_view(value.name()) != "string") return std::nullopt;
        return std::string(value.text().get());
    }
    return std::nullopt;
}

// The script must be valid UTF-8. Each occurrence of the marker is tried in turn and counts only
// when exactly 64 lowercase hex digits and then a closing quote follow; the first 12 digits are
// the version. The `digits + 65` test skips a marker too close to the end to hold 64 digits plus
// the quote, and an occurrence containing any uppercase or non-hex character is skipped as well.
std::optional<std::string> scriptFingerprint(const fs::path& script) {
    auto bytes = readSmallFile(script, scriptVersionLimit);
    if (!bytes || !UTF8::isValid(*bytes)) return std::nullopt;
    constexpr std::string_view marker = "STAGORA_BRIDGE_SOURCE_SHA256 = \"";
    for (std::size_t at = bytes->find(marker); at != std::string::npos; at = bytes->find(marker, at + 1)) {
        std::size_t digits = at + marker.size();
        if (digits + 65 > bytes->size() || (*bytes)[digits + 64] != '"') continue;
        std::string_view hex(bytes->data() + digits, 64);
        if (std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
            return std::string(hex.substr(0, 12));
        }
    }
    return std::nullopt;
}

}  // namespace

// Each optional argument falls back to a default. The REAPER resource folder comes from
// ApplicationPaths, passed through standardizedPath, the plug-in sources from the bundled
// installers, and the running check from ReaperSetupService. A plug-in source may point elsewhere;
// sourceDescription tells that apart by comparing it with the bundled path.
ComponentInstaller::ComponentInstaller(ApplicationPaths paths, BundledComponentLayout bundled,
                                       std::optional<Path> reaperResource, std::optional<Path> cuesPlugin,
                                       std::optional<Path> looperPlugin, std::function<bool()> reaperRunning)
    : paths_(std::move(paths)),
      bundled_(std::move(bundled)),
      resourceDirectory_(standardizedPath(reaperResource.value_or(paths_.reaperResource()))),
      cuesPlugin_(cuesPlugin.value_or(bundled_.cuesPlugin())),
      looperPlugin_(looperPlugin.value_or(bundled_.looperPlugin())),
      reaperRunning_(reaperRunning ? std::move(reaperRunning)
                                   : std::function<bool()>([] { return ReaperSetupService::isReaperRunning(); })) {}

// The order is fixed as connector, Cues, Looper. installCuesPlugin and installLooperPlugin pick
// entries by index, so reordering this list changes what they install. The runtime has no target
// and is never copied.
std::vector<ComponentInstaller::Target> ComponentInstaller::targets() const {
    return {
        {BundledComponent::luaConnector, bundled_.luaConnector(), resourceDirectory_ / "Scripts" / "Stagora" / "Stagora.lua"},
        {BundledComponent::cuesPlugin, cuesPlugin_, paths_.vst3() / std::string(cuesPluginBundleName)},
        {BundledComponent::looperPlugin, looperPlugin_, paths_.vst3() / std::string(looperPluginBundleName)},
    };
}

// Plug-in bundles report their Info.plist short version and the connector its 12-digit source
// fingerprint. The runtime reports nothing here; runtimeResult reads its build hash instead.
std::optional<std::string> ComponentInstaller::componentVersion(const Path& item, BundledComponent component) {
    switch (component) {
        case BundledComponent::cuesPlugin:
        case BundledComponent::looperPlugin: return bundleShortVersion(item);
        case BundledComponent::luaConnector: return scriptFingerprint(item);
        case BundledComponent::runtime: return std::nullopt;
    }
    return std::nullopt;
}

// A missing plug-in source gets the prompt to download the module. A source at the bundled
// installer's path is described as coming from the app, and any other path as the downloaded
// module.
std::string ComponentInstaller::sourceDescription(BundledComponent component) const {
    switch (component) {
        case BundledComponent::cuesPlugin:
            if (!itemExists(cuesPlugin_)) return pluginMissing("Stagora Cues VST3");
            return cuesPlugin_ == bundled_.cuesPlugin() ? appSource() : moduleSource();
        case BundledComponent::looperPlugin:
            if (!itemExists(looperPlugin_)) return pluginMissing("Stagora Looper VST3");
            return looperPlugin_ == bundled_.looperPlugin() ? appSource() : moduleSource();
        case BundledComponent::luaConnector:
        case BundledComponent::runtime: return appSource();
    }
    return appSource();
}

// Reports only whether the bundle's Runtime folder is a real folder, and the first 12 characters
// of its build hash. Because lstat is used, a link to a folder counts as missing. Any exception
// from loading the build identity only leaves the version empty; the state still follows the
// folder check.
ComponentInstallationResult ComponentInstaller::runtimeResult() const {
    ComponentInstallationResult result;
    result.component = BundledComponent::runtime;
    result.destination = bundled_.runtime();
    struct stat status {};
    const bool present = ::lstat(bundled_.runtime().c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    result.state = present ? ComponentInstallationState::bundled() : ComponentInstallationState::unavailable();
    try {
        result.version = PackagedRuntimeBuildIdentity::load(bundled_.runtime()).runtimeBuildHash.substr(0, 12);
    } catch (...) {
        // Not loadable: no version to show.
    }
    result.message = runtimeSource();
    return result;
}

// Reads only and compares no contents. An existing destination is reported as already installed,
// with the version read there. Otherwise the row is available or unavailable depending on whether
// the source exists, with the source's version. The runtime row always comes last.
std::vector<ComponentInstallationResult> ComponentInstaller::inspect() const {
    std::vector<ComponentInstallationResult> results;
    for (const auto& target : targets()) {
        ComponentInstallationResult result;
        result.component = target.component;
        result.destination = target.destination;
        if (itemExists(target.destination)) {
            result.state = ComponentInstallationState::alreadyInstalled();
            result.version = componentVersion(target.destination, target.component);
            result.message = installedNote();
        } else {
            result.state = itemExists(target.source) ? ComponentInstallationState::available()
                                                     : ComponentInstallationState::unavailable();
            result.version = componentVersion(target.source, target.component);
            result.message = sourceDescription(target.component);
        }
        results.push_back(std::move(result));
    }
    results.push_back(runtimeResult());
    return results;
}

// With replaceExisting false, an existing destination is left alone and reported as already
// installed, even if it differs from the source.
std::vector<ComponentInstallationResult> ComponentInstaller::installAvailableUserComponents() const {
    std::vector<ComponentInstallationResult> results;
    for (const auto& target : targets()) results.push_back(install(target.component, target.source, target.destination, false));
    results.push_back(runtimeResult());
    return results;
}

// With replaceExisting true, a destination whose contents differ from the source is replaced.
std::vector<ComponentInstallationResult> ComponentInstaller::synchronizeComponents() const {
    std::vector<ComponentInstallationResult> results;
    for (const auto& target : targets()) results.push_back(install(target.component, target.source, target.destination, true));
    results.push_back(runtimeResult());
    return results;
}

ComponentInstallationResult ComponentInstaller::installCuesPlugin() const {
    // Index 1 is the Cues entry of targets().
    const auto target = targets()[1];
    return install(target.component, target.source, target.destination, true);
}

ComponentInstallationResult ComponentInstaller::installLooperPlugin() const {
    const auto target = targets()[2];
    return install(target.component, target.source, target.destination, true);
}

// A regular file passes as it is. A folder passes only when no entry anywhere inside it is a
// symbolic link; the walk does not follow links. Anything else at the top, a link included, is
// refused as an unsafe path, and a failing walk is thrown as a filesystem_error.
void ComponentInstaller::validateArtifact(const Path& item) {
    struct stat status {};
    if (::lstat(item.c_str(), &status) != 0) throwSystem("cannot examine the item", item);
    if (S_ISREG(status.st_mode)) return;
    if (!S_ISDIR(status.st_mode)) throw ReaperSetupFileError::unsafePath();
    std::error_code error;
    fs::recursive_directory_iterator walk(item, fs::directory_options::none, error);
    if (error) throw ReaperSetupFileError::unsafePath();
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (error) throw fs::filesystem_error("cannot walk the item", item, error);
        if (walk->is_symlink()) throw ReaperSetupFileError::unsafePath();
    }
    if (error) throw fs::filesystem_error("cannot walk the item", item, error);
}

// RENAME_EXCHANGE swaps the two items in one step, so the destination is never absent. The old
// item ends up at the staging path, where the caller's TemporaryItem removes it. The two-rename
// fallback runs only when the file system answers EINVAL, ENOSYS or EOPNOTSUPP; any other error is
// thrown.
void ComponentInstaller::replace(const Path& staging, const Path& destination) {
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throwSystem("cannot replace the item", destination);
    replaceByMoving(staging, destination);
}

// Moves the installed item to a random hidden name beside it, then moves the staging item into its
// place; neither rename overwrites. If the second rename fails, the old item is moved back. The
// old item is deleted only after success, with removal errors ignored. Between the two renames the
// destination is briefly absent.
void ComponentInstaller::replaceByMoving(const Path& staging, const Path& destination) {
    const Path aside = destination.parent_path() / (".stagora-install-" + UUID::random().uuidString() + ".tmp");
    if (::renameat2(AT_FDCWD, destination.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
        throwSystem("cannot move the installed item aside", destination);
    }
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
        int error = errno;
        ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
        throwSystem("cannot move the new item into place", destination, error);
    }
    std::error_code ignored;
    fs::remove_all(aside, ignored);
}

// Existence checks come first, then validation of the destination folder and of both items. A
// content comparison follows, so an identical item is not touched, and REAPER is checked for
// before anything is written. The copy is staged in the destination's own folder, so the final
// step is a rename within one file system. Errors inside the try become a failed row, or a
// deferred one when REAPER is running, with version and message cleared.
ComponentInstallationResult ComponentInstaller::install(BundledComponent component, const Path& source,
                                                        const Path& destination, bool replaceExisting) const {
    ComponentInstallationResult result;
    result.component = component;
    result.destination = destination;
    if (!itemExists(source)) {
        result.state = ComponentInstallationState::unavailable();
        result.message = sourceDescription(component);
        return result;
    }
    const bool present = itemExists(destination);
    // Without replaceExisting, an existing item is reported as it stands, with no validation and
    // no comparison of contents.
    if (present && !replaceExisting) {
        result.state = ComponentInstallationState::alreadyInstalled();
        result.version = componentVersion(destination, component);
        return result;
    }
    const Path folder = destination.parent_path();
    const Path staging = folder / (".stagora-install-" + UUID::random().uuidString() + ".tmp");
    try {
        ReaperSetupFiles::validateDirectory(folder);
        validateArtifact(source);
        if (present) {
            validateArtifact(destination);
            // Same bytes, or the same tree, as the source: nothing is done, whether or not REAPER
            // is running.
            if (sameContents(source, destination)) {
                result.state = ComponentInstallationState::alreadyInstalled();
                result.version = componentVersion(destination, component);
                return result;
            }
            // Checked before any copying, so a running REAPER defers the work instead of leaving a
            // staged copy that cannot be used.
            if (reaperRunning_()) throw ReaperSetupFileError::reaperRunning();
        }
        createDirectories(folder, 0700);
        // The guard removes the staging item on every way out of the try, including after a swap,
        // when it holds the old item.
        TemporaryItem stagingGuard(staging);
        copyItem(source, staging);
        if (!present) {
            // RENAME_NOREPLACE makes this fail, rather than overwrite, if something has appeared
            // at the destination since it was checked.
            if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
                throwSystem("cannot move the item into place", destination);
            }
        } else {
            // REAPER is checked again before each step of the replacement, since it may have
            // started while the copy was being made.
            if (reaperRunning_()) throw ReaperSetupFileError::reaperRunning();
            // The current item is copied into a fresh folder under the backups folder, then
            // compared with the destination once more. If the destination changed meanwhile, the
            // replacement is refused with `changed`. The backup guard removes this folder when the
            // block ends, whatever the outcome.
            const Path backup = paths_.backups() / ("Components-" + UUID::random().uuidString());
            ReaperSetupFiles::validateDirectory(backup);
            createDirectories(backup, 0700);
            TemporaryItem backupGuard(backup);
            const Path copy = backup / destination.filename();
            copyItem(destination, copy);
            validateArtifact(destination);
            if (!sameContents(destination, copy)) throw ReaperSetupFileError::changed();
            if (reaperRunning_()) throw ReaperSetupFileError::reaperRunning();
            replace(staging, destination);
        }
    } catch (const std::exception& error) {
        // Only a ReaperSetupFileError whose case is reaperRunning defers; every other exception,
        // including a filesystem_error from copying, is a failure.
        const auto* own = dynamic_cast<const ReaperSetupFileError*>(&error);
        const std::string text = ReaperSetupService::localizedDescription(error);
        result.state = own && own->value() == ReaperSetupFileError::Case::reaperRunning
                           ? ComponentInstallationState::deferred(text)
                           : ComponentInstallationState::failed(text);
        result.version.reset();
        result.message.reset();
        return result;
    }
    // The version and source message are read for the item now in place.
    result.state = ComponentInstallationState::installed();
    result.version = componentVersion(destination, component);
    result.message = sourceDescription(component);
    return result;
}

}  // namespace stagora
