/*
 * Reports whether the REAPER resource folder has the bridge script registered as an Action, a menu
 * or toolbar item for it, the Cues plug-in scanned and the Web Interface enabled, and writes or
 * removes the configuration that sets these up. inspect reads reaper-kb.ini, reaper-menu.ini, the
 * script, the plug-in lists and REAPER.ini fresh on each call, and turns every failure into a
 * state. configure reads the same files into snapshots, lets ReaperSetupConfig and
 * planWebInterface compute new texts, and passes only the texts that differ to apply. apply
 * refuses while REAPER runs, copies every file it will replace into a new private backup folder,
 * and only then writes the new texts in order. removeIntegration checks the scripts folder before
 * apply, so a folder that would be refused stops the removal before any file is written.
 */
#include "Reaper/ReaperSetupService.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Models/OptionalModuleID.h"
#include "Platform/AtomicFileWriter.h"
#include "Platform/FileDescriptor.h"
#include "Platform/Trash.h"
#include "Reaper/ReaperIntegrationRemovalError.h"
#include "Reaper/ReaperSetupConfig.h"
#include "Reaper/ReaperSetupFiles.h"
#include "Reaper/ReaperToolbarConfig.h"
#include "Reaper/ReaperWebInterfaceConfig.h"
#include "Support/AppLanguage.h"
#include "Support/Error.h"
#include "Support/UUID.h"

namespace stagora {

namespace fs = std::filesystem;

namespace {

// Only the bytes A to Z change, so UTF-8 sequences pass through as they are and matching ignores
// case for ASCII letters only.
std::string asciiLowercased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// lstat does not follow a final symbolic link, so a dangling link still counts as present; any
// lstat failure, not only ENOENT, reads as absent.
bool itemExists(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Lines split at every line break Unicode knows, empty lines dropped.
std::vector<std::string_view> scanListLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // A piece is kept only when it is non-empty, then start moves past the break, so "a\r\n\r\nb"
    // yields just "a" and "b".
    auto cut = [&](std::size_t end, std::size_t next) {
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = next;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // CRLF is tested before the single-byte breaks so it is consumed as one break of two
        // bytes.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            cut(i, i + 2);
            i += 2;
        } else if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            cut(i, i + 1);
            i += 1;
        } else if (text.substr(i).starts_with("\u0085")) {
            cut(i, i + 2);
            i += 2;
        } else if (text.substr(i).starts_with("\u2028") || text.substr(i).starts_with("\u2029")) {
            cut(i, i + 3);
            i += 3;
        } else {
            ++i;
        }
    }
    // Takes the last line, which has no break after it.
    cut(text.size(), text.size());
    return lines;
}

// Example: "Stagora-Cues.vst3=a,b,Stagora Cues" has a key that, lowercased, holds "stagora" and
// "cues" and ends in ".vst3", and its value splits into "a", "b" and "Stagora Cues", so it
// matches; "Stagora-Cues.vst3=a,,Stagora" fails because the second piece is empty.
bool namesCuesPlugin(std::string_view line) {
    // At most one split at "=", empty pieces dropped: leading "=" produce no key.
    line.remove_prefix(std::min(line.find_first_not_of('='), line.size()));
    std::size_t equals = line.find('=');
    std::string_view key = equals == std::string_view::npos ? line : line.substr(0, equals);
    if (equals == std::string_view::npos || key.empty()) return false;
    std::string_view value = line.substr(equals + 1);
    if (value.empty()) return false;
    std::string lowered = asciiLowercased(std::string(key));
    // The key test ignores ASCII case, while the test on the third piece below is case-sensitive.
    if (lowered.find("stagora") == std::string::npos || lowered.find("cues") == std::string::npos ||
        !lowered.ends_with(".vst3")) {
        return false;
    }
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Unlike the key split, empty pieces are kept here so that the piece positions stay fixed.
    while (true) {
        std::size_t comma = value.find(',', start);
        pieces.push_back(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return pieces.size() >= 3 && !pieces[1].empty() && pieces[2].find("Stagora") != std::string_view::npos;
}

// Gives the file's text, or nullopt when the snapshot holds no data.
std::optional<std::string> text(const ReaperConfigSnapshot& snapshot) { return snapshot.data; }

// REAPER's program, also after it was replaced on disk while it runs (a package upgrade or
// a new build unpacked over the old one): the kernel then marks the link " (deleted)", and
// that REAPER still rewrites its files when it quits.
bool namesReaper(std::string_view executable) {
    // Example: "/opt/x/reaper (deleted)" loses the suffix and its last path component is "reaper",
    // so it matches; "/usr/bin/reaper-helper" and "/usr/bin/REAPER" do not, and a path without a
    // slash is compared whole.
    constexpr std::string_view deleted = " (deleted)";
    if (executable.ends_with(deleted)) executable.remove_suffix(deleted.size());
    const auto slash = executable.rfind('/');
    return executable.substr(slash == std::string_view::npos ? 0 : slash + 1) == "reaper";
}

// The name the kernel keeps for the process in /proc (its program's file name as started,
// cut to 15 bytes, so also the name of a link REAPER was started through) is "reaper".
bool commandNamedReaper(int proc, const char* process) {
    // "%.32s" caps the process folder name at 32 bytes, so with "/comm" and the terminator it
    // always fits the 48-byte buffer; the path is opened relative to the /proc descriptor.
    char path[48];
    std::snprintf(path, sizeof path, "%.32s/comm", process);
    FileDescriptor file(::openat(proc, path, O_RDONLY | O_CLOEXEC));
    if (!file) return false;
    char buffer[32];
    // A single read is enough for the short comm file; an empty or failed read answers no.
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n <= 0) return false;
    std::string_view name(buffer, static_cast<std::size_t>(n));
    if (name.ends_with('\n')) name.remove_suffix(1);
    return name == "reaper";
}

}  // namespace

// The resource folder falls back to the paths' REAPER folder and is standardized once here; every
// later file path is built from it, and the running check can be replaced by the caller.
ReaperSetupService::ReaperSetupService(ApplicationPaths paths, std::optional<Path> reaperResource,
                                       ReaperRunning reaperRunning)
    : paths_(std::move(paths)),
      resourceDirectory_(standardizedPath(reaperResource.value_or(paths_.reaperResource()))),
      reaperRunning_(std::move(reaperRunning)) {}

// The dynamic_cast picks out the system's own errors so their message is shown instead of what().
std::string ReaperSetupService::localizedDescription(const std::exception& error) {
    if (const auto* own = dynamic_cast<const Error*>(&error)) return own->message();
    return error.what();
}

// Each instruction text comes from localized, which chooses between the Russian and the English
// text given.
std::string ReaperSetupService::notRunInstruction() {
    return localized(
        "REAPER ещё не запускался с этим каталогом ресурсов. Откройте и закройте REAPER, затем снова нажмите "
        "«Настроить REAPER».",
        "REAPER hasn’t run with this resource folder yet. Open and quit REAPER, then click Set up REAPER again.");
}

std::string ReaperSetupService::webInterfaceInstruction() {
    return localized("В REAPER: Settings/Preferences → Control/OSC/web → Add → Web browser interface, порт 8080.",
                     "In REAPER: Settings/Preferences → Control/OSC/web → Add → Web browser interface, port 8080.");
}

std::string ReaperSetupService::rescanInstruction() {
    return localized(
        "Откройте REAPER → Settings/Preferences → Plug-ins → VST → Re-scan. Затем добавьте Stagora Cues в FX и "
        "обновите статус здесь.",
        "Open REAPER → Settings/Preferences → Plug-ins → VST → Re-scan. Then add Stagora Cues to FX and refresh the "
        "status here.");
}

bool ReaperSetupService::isReaperRunning() {
    // The home screen asks every few seconds while it is shown, so the look stays within the
    // /proc folder's descriptor: one readlink of exe per process and the short comm file only
    // when the image is named otherwise. A zombie or a process that ended has no image and is
    // passed over; only a process that looks like REAPER has its owner checked.
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Without /proc the answer is false, that is, REAPER is treated as not running.
    if (proc < 0) return false;
    // Once fdopendir succeeds the descriptor belongs to the DIR and closedir closes it; only when
    // it fails does the descriptor need closing here.
    DIR* listing = ::fdopendir(proc);
    if (!listing) {
        ::close(proc);
        return false;
    }
    const uid_t user = ::geteuid();
    bool found = false;
    while (const dirent* entry = ::readdir(listing)) {
        const char* name = entry->d_name;
        // Only names beginning with a digit from 1 to 9 are process folders; this skips ".", "..",
        // "self" and the other entries.
        if (name[0] < '1' || name[0] > '9') continue;
        char link[48];
        std::snprintf(link, sizeof link, "%.32s/exe", name);
        char target[4096];
        // readlinkat does not add a terminator, so the length it returns is used as is; ENOENT
        // means the process ended between the listing and the read.
        const ssize_t length = ::readlinkat(proc, link, target, sizeof target);
        if (length < 0 && errno == ENOENT) continue;
        // A result that fills the whole buffer may be cut short, so it is not used as a name, and
        // the comm check decides instead.
        const bool image = length > 0 && static_cast<std::size_t>(length) < sizeof target &&
                           namesReaper(std::string_view(target, static_cast<std::size_t>(length)));
        // The comm fallback also covers other processes whose exe link cannot be read, such as
        // when access is denied.
        if (!image && !commandNamedReaper(proc, name)) continue;
        // /proc/<pid> belongs to the process's user.
        struct stat owner {};
        // fstatat follows the process folder name; only a match owned by this effective user
        // counts, so another user's REAPER does not block changes.
        if (::fstatat(proc, name, &owner, 0) == 0 && owner.st_uid == user) {
            found = true;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

// All entries are read first so that an exact match wins over a case-insensitive one; among
// case-insensitive matches readdir order decides, and a folder that cannot be opened gives the
// default name.
fs::path ReaperSetupService::reaperINI() const {
    const std::string wanted = "REAPER.ini";
    std::vector<std::string> names;
    if (DIR* directory = ::opendir(resourceDirectory_.c_str())) {
        while (dirent* entry = ::readdir(directory)) names.emplace_back(entry->d_name);
        ::closedir(directory);
    }
    if (std::find(names.begin(), names.end(), wanted) != names.end()) return resourceDirectory_ / wanted;
    const std::string lowered = asciiLowercased(wanted);
    for (const auto& name : names) {
        if (asciiLowercased(name) == lowered) return resourceDirectory_ / name;
    }
    return resourceDirectory_ / wanted;
}

// Both bundles are looked up in the application's vst3 folder.
fs::path ReaperSetupService::cuesBundle() const { return paths_.vst3() / std::string(cuesPluginBundleName); }
fs::path ReaperSetupService::looperBundle() const { return paths_.vst3() / std::string(looperPluginBundleName); }

ReaperSetupState ReaperSetupService::inspectWebInterface() const {
    try {
        // No data means the file is absent: REAPER has not yet run with this folder, so the user
        // gets the manual step instead of missing.
        auto snapshot = ReaperSetupFiles::read(reaperINI(), configurationLimit);
        if (!snapshot.data) return ReaperSetupState::manual(notRunInstruction());
        return ReaperWebInterfaceConfig::isEnabled(*snapshot.data) ? ReaperSetupState::ready()
                                                                   : ReaperSetupState::missing();
    } catch (const std::exception& error) {
        return ReaperSetupState::failed(localizedDescription(error));
    }
}

ReaperSetupState ReaperSetupService::pluginDiscovery() const {
    // If the bundle itself is absent, the plug-in lists are not read at all.
    if (!itemExists(cuesBundle())) return ReaperSetupState::missing();
    // reaper-vstplugins64.ini is tried first, then reaper-vstplugins.ini; a list that cannot be
    // read or does not exist is skipped, and the first matching line in either one answers ready.
    for (const char* list : {"reaper-vstplugins64.ini", "reaper-vstplugins.ini"}) {
        std::optional<std::string> contents;
        try {
            contents = ReaperSetupFiles::read(file(list), configurationLimit).data;
        } catch (const std::exception&) {
            continue;
        }
        if (!contents) continue;
        for (auto line : scanListLines(*contents)) {
            if (namesCuesPlugin(line)) return ReaperSetupState::ready();
        }
    }
    // The bundle exists but no list names it, so REAPER still has to rescan.
    return ReaperSetupState::manual(rescanInstruction());
}

ReaperSetupReport ReaperSetupService::inspect() const {
    ReaperSetupReport report;
    report.resourceDirectory = resourceDirectory_;
    // Inspected on its own, so a failure there does not change the other states and a failure
    // below does not change this one.
    report.webInterface = inspectWebInterface();
    try {
        auto keyboard = ReaperSetupFiles::read(file("reaper-kb.ini"), configurationLimit);
        auto menu = ReaperSetupFiles::read(file("reaper-menu.ini"), configurationLimit);
        // A missing keyboard file reads as empty text, while the menu stays optional so an absent
        // file can be told apart from an empty one.
        const std::string keyboardText = keyboard.data.value_or("");
        const std::optional<std::string> menuText = text(menu);
        report.commandID = ReaperSetupConfig::installedCommandID(keyboardText, menuText, resourceDirectory_);
        auto script = ReaperSetupFiles::read(file("Scripts/Stagora/Stagora.lua"), scriptLimit);
        const bool installed = script.data && !script.data->empty();
        // The Action counts as ready only when a command ID is registered and the script exists
        // with content.
        report.action = report.commandID && installed ? ReaperSetupState::ready() : ReaperSetupState::missing();
        // The toolbar is ready when the menu file lists the installed command ID; without an ID it
        // is missing.
        report.toolbar = report.commandID && ReaperSetupConfig::commandIDs(menuText.value_or("")).count(*report.commandID)
                             ? ReaperSetupState::ready()
                             : ReaperSetupState::missing();
        report.pluginDiscovery = pluginDiscovery();
        if (report.commandID) report.toolbarLocations = ReaperToolbarConfig::locations(menuText, *report.commandID);
        report.toolbarTitles = ReaperToolbarConfig::titles(menuText);
    } catch (const std::exception& error) {
        report.action = ReaperSetupState::failed(localizedDescription(error));
        report.toolbar = ReaperSetupState::manual(ReaperSetupConfig::toolbarInstruction());
        report.pluginDiscovery = pluginDiscovery();
        report.commandID.reset();
        report.toolbarLocations.clear();
        report.toolbarTitles.clear();
    }
    return report;
}

ReaperSetupService::WebPlan ReaperSetupService::planWebInterface() const {
    try {
        auto snapshot = ReaperSetupFiles::read(reaperINI(), configurationLimit);
        // Each return pairs a state with a change; the change is set only when the enabled text
        // differs from the file, and it carries the snapshot so the write can be checked against
        // it.
        if (!snapshot.data) return {ReaperSetupState::manual(notRunInstruction()), std::nullopt};
        auto enabled = ReaperWebInterfaceConfig::enable(*snapshot.data);
        // enable gave no text, so the Web Interface has to be set up by hand.
        if (!enabled) return {ReaperSetupState::manual(webInterfaceInstruction()), std::nullopt};
        if (*enabled == *snapshot.data) return {ReaperSetupState::ready(), std::nullopt};
        return {ReaperSetupState::ready(), Change{std::move(snapshot), std::move(*enabled)}};
    } catch (const std::exception& error) {
        return {ReaperSetupState::failed(localizedDescription(error)), std::nullopt};
    }
}

void ReaperSetupService::apply(const std::vector<Change>& changes, std::optional<Path>& backup) const {
    // An empty list creates no backup folder and skips the running check, so backup stays empty.
    if (changes.empty()) return;
    if (reaperRunning_()) throw ReaperSetupFileError::reaperRunning();
    // A random UUID gives each run a fresh folder; the folder is validated, then created readable
    // only by the owner.
    const Path folder = paths_.backups() / ("REAPER-" + UUID::random().uuidString());
    ReaperSetupFiles::validateDirectory(folder);
    createDirectories(folder, 0700);
    // Set as soon as the folder exists, so a caller can still name it when a later copy or write
    // fails.
    backup = folder;

    // Every copy is made before the first write, so a failure while backing up leaves all REAPER
    // files as they were.
    for (const auto& [snapshot, newText] : changes) {
        // assertUnchanged runs for every change, including one whose file did not exist; only
        // files that had data get a copy.
        ReaperSetupFiles::assertUnchanged(snapshot);
        if (!snapshot.data) continue;
        const Path copy = folder / snapshot.url.filename();
        // The process's default permissions: the folder itself is private.
        FileDescriptor out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out) throw fs::filesystem_error("cannot create the backup copy", copy, std::error_code(errno, std::generic_category()));
        if (int error = AtomicFileWriter::writeAll(out.get(), *snapshot.data)) {
            throw fs::filesystem_error("cannot write the backup copy", copy, std::error_code(error, std::generic_category()));
        }
        // The copy is flushed to disk before any original is replaced, so a crash during the
        // writes still leaves the backup on disk.
        if (::fsync(out.get()) != 0 || out.close() != 0) {
            throw fs::filesystem_error("cannot write the backup copy", copy, std::error_code(errno, std::generic_category()));
        }
    }
    // Writes happen in list order, each given the running check; old backups are pruned only after
    // every write succeeded.
    for (const auto& [snapshot, newText] : changes) ReaperSetupFiles::write(newText, snapshot, reaperRunning_);
    paths_.removeObsoleteBackups();
}

ReaperSetupReport ReaperSetupService::configure(std::optional<ReaperToolbar> toolbar) const {
    std::optional<Path> backup;
    std::optional<WebPlan> web;
    ReaperSetupConfigPlan plan;
    try {
        auto script = ReaperSetupFiles::read(file("Scripts/Stagora/Stagora.lua"), scriptLimit);
        // The Action would run a script that is not there.
        if (!script.data || script.data->empty()) throw ReaperSetupFileError::unsafePath();
        auto keyboard = ReaperSetupFiles::read(file("reaper-kb.ini"), configurationLimit);
        auto menu = ReaperSetupFiles::read(file("reaper-menu.ini"), configurationLimit);
        // The fresh command ID is passed in alongside the current texts, and the plan decides the
        // new keyboard and menu texts and the toolbar state.
        plan = ReaperSetupConfig::plan(keyboard.data.value_or(""), text(menu), resourceDirectory_, toolbar,
                                       ReaperSetupConfig::newActionCommandID());
        web = planWebInterface();

        std::vector<Change> changes;
        // Skips a file with no new text or with its current text unchanged; an absent file that
        // gets new text is still listed, and apply writes it without a copy.
        auto list = [&changes](ReaperConfigSnapshot& snapshot, const std::optional<std::string>& newText) {
            if (!newText || (snapshot.data && *snapshot.data == *newText)) return;
            changes.emplace_back(std::move(snapshot), *newText);
        };
        list(keyboard, plan.keyboard);
        list(menu, plan.menu);
        if (web->change) changes.push_back(std::move(*web->change));
        apply(changes, backup);
    } catch (const std::exception& error) {
        const std::string description = localizedDescription(error);
        // A refusal because REAPER runs becomes deferred rather than failed, so the report says
        // the step waits for REAPER to quit.
        const bool running = [&] {
            const auto* own = dynamic_cast<const ReaperSetupFileError*>(&error);
            return own && own->value() == ReaperSetupFileError::Case::reaperRunning;
        }();
        const ReaperSetupState failure =
            running ? ReaperSetupState::deferred(description) : ReaperSetupState::failed(description);
        // The report is rebuilt from disk, then the Action always shows the failure, and the
        // toolbar shows it unless the disk already has it ready.
        ReaperSetupReport report = inspect();
        report.action = failure;
        if (report.toolbar != ReaperSetupState::ready()) report.toolbar = failure;
        // web is empty when the failure came before planning; inspect's own Web Interface state
        // then stands.
        if (web) {
            if (web->state == ReaperSetupState::ready()) {
                // A plan that would have made it ready but is not ready on disk shows the failure;
                // a manual or failed plan shows its own state.
                if (report.webInterface != ReaperSetupState::ready()) report.webInterface = failure;
            } else {
                report.webInterface = web->state;
            }
        }
        // Kept on failure too, because copies may already exist and files may already be replaced.
        report.backupDirectory = backup;
        return report;
    }
    ReaperSetupReport report = inspect();
    // The toolbar state comes from the plan, and the web state from planning unless the disk
    // already shows it ready.
    report.toolbar = plan.toolbar;
    if (report.webInterface != ReaperSetupState::ready()) report.webInterface = web->state;
    report.backupDirectory = backup;
    return report;
}

bool ReaperSetupService::checkOwnedArtifact(const Path& item) const {
    struct stat status {};
    // Only ENOENT means absent; any other lstat failure refuses the item as unsafe.
    if (::lstat(item.c_str(), &status) != 0) {
        if (errno == ENOENT) return false;
        throw ReaperSetupFileError::unsafePath();
    }
    // The parent chain is validated before the link test, so both an unsafe folder and a link item
    // throw.
    ReaperSetupFiles::validateDirectory(item.parent_path());
    if (S_ISLNK(status.st_mode)) throw ReaperSetupFileError::unsafePath();
    return true;
}

void ReaperSetupService::removeOwnedArtifact(const Path& item, const Remove& remove) const {
    // An absent item returns quietly without asking whether REAPER runs.
    if (!checkOwnedArtifact(item)) return;
    if (reaperRunning_()) throw ReaperSetupFileError::reaperRunning();
    remove(item);
}

std::optional<fs::path> ReaperSetupService::removeIntegration(const Remove& remove) const {
    // Checked before reading, so nothing is planned or backed up while REAPER runs.
    if (reaperRunning_()) throw ReaperSetupFileError::reaperRunning();
    auto keyboard = ReaperSetupFiles::read(file("reaper-kb.ini"), configurationLimit);
    auto menu = ReaperSetupFiles::read(file("reaper-menu.ini"), configurationLimit);
    auto [newKeyboard, newMenu] = ReaperSetupConfig::removal(keyboard.data.value_or(""), text(menu), resourceDirectory_);
    std::vector<Change> changes;
    // The keyboard file changes only if it existed and its text differs; the menu changes only
    // when removal produced a new text that differs.
    if (keyboard.data && *keyboard.data != newKeyboard) changes.emplace_back(keyboard, newKeyboard);
    if (menu.data && newMenu && *menu.data != *newMenu) changes.emplace_back(menu, *newMenu);
    // Everything that would refuse the scripts folder is known before the first write:
    // a removal refused halfway would leave the Actions gone and the script in place.
    const Path scripts = resourceDirectory_ / "Scripts" / "Stagora";
    // Checked again in removeOwnedArtifact, but doing it here refuses an unsafe folder before
    // apply writes anything.
    checkOwnedArtifact(scripts);
    std::optional<Path> backup;
    try {
        apply(changes, backup);
        removeOwnedArtifact(scripts, remove);
    } catch (...) {
        // Files may already be replaced: the user needs the copies of what they were.
        if (backup) throw ReaperIntegrationRemovalError(std::current_exception(), *backup);
        throw;
    }
    // Empty when no file had to change.
    return backup;
}

void ReaperSetupService::removeCuesPlugin(const Remove& remove) const {
    // Refuses while REAPER runs even when the bundle is absent; removeOwnedArtifact checks again
    // just before removing.
    if (reaperRunning_()) throw ReaperSetupFileError::reaperRunning();
    removeOwnedArtifact(cuesBundle(), remove);
}

void ReaperSetupService::removeLooperPlugin(const Remove& remove) const {
    if (reaperRunning_()) throw ReaperSetupFileError::reaperRunning();
    removeOwnedArtifact(looperBundle(), remove);
}

// The default Remove for all removals.
void ReaperSetupService::moveToTrash(const Path& item) { Trash::move(item); }

}  // namespace stagora
