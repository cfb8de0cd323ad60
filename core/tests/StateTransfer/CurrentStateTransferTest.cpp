/*
 * Exercises CurrentStateTransfer, which copies six items from an old data folder, or from a
 * checkout's state folder, into a destination and reports one state per item. The six items are
 * five JSON documents and the setlists.json.visual-shows folder. Sources are built with
 * makeDataRoot, and reports are flattened by statesOf in the order of
 * CurrentStateTransfer::allowedFilenames. States seen here are copied, destinationExists,
 * sourceMissing, and rejected or failed with a message. An optional constructor callback runs once
 * a temporary copy exists, so a test can change the source or destination before the copy is moved
 * into place.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "StateTransfer/CurrentStateTransfer.h"
#include "TestFolder.h"

using namespace stagora;
namespace fs = std::filesystem;
using State = CurrentStateTransferState;

namespace {

// Each document has the version and shape the transfer accepts; the version 1 midi-config written
// later is the contrasting unsupported one.
const std::map<std::string, std::string> validDocuments = {
    {"setlists.json", R"({"version":3,"projects":{"p":{}}})"},
    {"settings.json", R"({"version":6,"settings":{},"connectionAccess":{},"karaokeAccess":{}})"},
    {"midi-config.json", R"({"version":2,"config":{}})"},
    {"cues.json", R"({"cueFolder":null})"},
    {"manual-lyrics-sync-drafts.json", R"({"version":1,"drafts":[]})"},
};

// A data folder holding the given documents, and the visual folder when asked.
fs::path makeDataRoot(const fs::path& root, const std::vector<std::string>& names, bool visual) {
    // The root is set to 0700 because a source open to writes by others is refused as a whole. The
    // documents stay 0644, which is accepted and tightened to 0600 in the destination.
    fs::create_directories(root);
    fs::permissions(root, fs::perms(0700));
    for (const auto& name : names) TestFolder::write(root / name, validDocuments.at(name), 0644);
    // The visual folder gets a shows.json and a 5000-byte image in a nested images folder, so
    // copying it involves a subfolder and a file larger than any document.
    if (visual) {
        fs::path v = root / "setlists.json.visual-shows";
        fs::create_directories(v / "images");
        TestFolder::write(v / "shows.json", R"({"version":4,"projects":{},"songs":{}})");
        TestFolder::write(v / "images" / "cover.png", std::string(5000, 'p'));
    }
    return root;
}

std::vector<State> statesOf(const CurrentStateTransferReport& report) {
    std::vector<State> states;
    for (const auto& item : report.items) states.push_back(item.state);
    return states;
}

// Six is the count of transferable items, five documents plus the visual folder, so a report
// compared against all() must list every one of them.
std::vector<State> all(const State& state) { return std::vector<State>(6, state); }

// Names in the destination left by the transfer for its own use.
std::vector<std::string> temporaryLeftovers(const fs::path& folder) {
    std::vector<std::string> names;
    // A destination that was never created has no leftovers.
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        // Only names with this prefix count, so the copied documents themselves are never taken
        // for leftovers.
        if (name.starts_with(".state-transfer-")) names.push_back(name);
    }
    return names;
}

}  // namespace

TEST(CurrentStateTransferTest, DetectsCheckoutsAndDataRoots) {
    TestFolder folder;
    fs::create_directories(folder / "checkout" / ".stagora");
    fs::create_directories(folder / "data");
    // A file named .stagora does not make a checkout; with settings.json beside it, the folder is
    // a data root.
    TestFolder::write(folder / "data" / ".stagora", "a file, not a state folder");
    TestFolder::write(folder / "data" / "settings.json", "{}");
    fs::create_directories(folder / "visual-only" / "setlists.json.visual-shows");
    fs::create_directories(folder / "empty");

    EXPECT_EQ(CurrentStateTransfer::detectLayout(folder / "checkout"), CurrentStateSourceLayout::checkout);
    EXPECT_EQ(CurrentStateTransfer::detectLayout(folder / "data"), CurrentStateSourceLayout::dataRoot);
    // The visual folder alone is enough for a data root, and the trailing slash does not change
    // detection.
    EXPECT_EQ(CurrentStateTransfer::detectLayout(folder / "visual-only/"), CurrentStateSourceLayout::dataRoot);
    EXPECT_EQ(CurrentStateTransfer::detectLayout(folder / "empty"), std::nullopt);
    EXPECT_EQ(CurrentStateTransfer::detectLayout(folder / "missing"), std::nullopt);

    CurrentStateTransfer transfer(folder / "dest");
    // A checkout whose state folder is empty: every item is missing.
    auto checkout = transfer.transferFolder(folder / "checkout");
    // For a checkout, the report names its state folder as the source, not the checkout itself.
    EXPECT_EQ(checkout.sourceDirectory, folder / "checkout" / ".stagora");
    EXPECT_EQ(statesOf(checkout), all(State::sourceMissing()));
    // No layout: reported on the folder itself, before any other rule.
    auto none = transfer.transferFolder(folder / "empty" / "." / "");
    // The "." and empty trailing segments are normalised away in the reported source.
    EXPECT_EQ(none.sourceDirectory, folder / "empty");
    EXPECT_EQ(statesOf(none), all(State::sourceMissing()));
    ASSERT_EQ(none.items.size(), 6u);
    // Items follow allowedFilenames one to one, even when nothing was found.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(none.items[i].filename, CurrentStateTransfer::allowedFilenames[i]);
    // A checkout path that does not exist gives six sourceMissing items, not an error.
    EXPECT_EQ(statesOf(transfer.transferCheckout(folder / "missing")), all(State::sourceMissing()));
}

TEST(CurrentStateTransferTest, CopiesEveryDocumentIntoANewPrivateDestination) {
    TestFolder folder;
    fs::path source = makeDataRoot(folder / "old", {"setlists.json", "settings.json", "midi-config.json", "cues.json",
                                                    "manual-lyrics-sync-drafts.json"}, true);
    // None of these three levels exists yet, so the transfer has to create the whole chain.
    fs::path destination = folder / "new" / "nested" / "Stagora";
    CurrentStateTransfer transfer(destination);
    auto report = transfer.transferFolder(source);

    EXPECT_EQ(report.sourceDirectory, source);
    EXPECT_EQ(report.destinationDirectory, destination);
    EXPECT_EQ(statesOf(report), all(State::copied()));
    // Created folders get 0700 and copied documents 0600, whatever the 0644 source modes.
    EXPECT_EQ(TestFolder::mode(destination), 0700u);
    for (const auto& [name, text] : validDocuments) EXPECT_EQ(TestFolder::read(destination / name), text) << name;
    EXPECT_EQ(TestFolder::read(destination / "setlists.json.visual-shows" / "images" / "cover.png"), std::string(5000, 'p'));
    EXPECT_EQ(TestFolder::mode(destination / "settings.json"), 0600u);
    EXPECT_EQ(TestFolder::mode(destination / "setlists.json.visual-shows" / "images"), 0700u);
    // No temporary names may remain after a fully successful run.
    EXPECT_TRUE(temporaryLeftovers(destination).empty());
    // The source is only read.
    for (const auto& [name, text] : validDocuments) EXPECT_EQ(TestFolder::read(source / name), text) << name;

    // A second run finds everything in place and touches nothing.
    EXPECT_EQ(statesOf(transfer.transferFolder(source)), all(State::destinationExists()));
}

TEST(CurrentStateTransferTest, NeverOverwritesAndReportsEachDocument) {
    TestFolder folder;
    fs::path checkout = folder / "repo";
    // This state folder lacks manual-lyrics-sync-drafts.json and the visual folder, which become
    // the two sourceMissing items.
    makeDataRoot(checkout / ".stagora", {"setlists.json", "settings.json", "cues.json"}, false);
    // Version 1 is below the version 2 the transfer requires, which gives the rejected state with
    // that message.
    TestFolder::write(checkout / ".stagora" / "midi-config.json", R"({"version":1,"config":{}})", 0644);
    fs::path destination = folder / "dest";
    fs::create_directories(destination);
    fs::permissions(destination, fs::perms(0700));
    TestFolder::write(destination / "settings.json", "mine", 0600);
    // A folder in place of cues.json also counts as destinationExists, so any existing entry, not
    // only a file, blocks the copy.
    fs::create_directory(destination / "cues.json");

    auto report = CurrentStateTransfer(destination).transferFolder(checkout);
    EXPECT_EQ(report.sourceDirectory, checkout / ".stagora");
    EXPECT_EQ(statesOf(report), (std::vector<State>{
                                    State::copied(),
                                    State::destinationExists(),
                                    State::rejected("Unsupported midi-config.json format: requires current version 2."),
                                    State::destinationExists(),
                                    State::sourceMissing(),
                                    State::sourceMissing(),
                                }));
    EXPECT_EQ(TestFolder::read(destination / "settings.json"), "mine");
    // The rejected document leaves nothing in the destination.
    EXPECT_FALSE(fs::exists(destination / "midi-config.json"));
    EXPECT_TRUE(temporaryLeftovers(destination).empty());
}

TEST(CurrentStateTransferTest, WholeFolderOutcomes) {
    TestFolder folder;
    // Only settings.json exists, so items[1] is the one document whose state each case compares.
    fs::path data = makeDataRoot(folder / "data", {"settings.json"}, false);
    fs::create_directories(data / "inner");
    // data2 begins with the text data without lying inside it; its copied outcome shows
    // containment is judged by whole path components.
    fs::path prefixSibling = folder / "data2";
    const State separate = State::rejected("Source and destination must be separate data directories.");
    const State unavailable = State::failed("Source or destination is unavailable.");

    struct Case {
        const char* description;
        fs::path source;
        fs::path destination;
        State state;
    };
    TestFolder::write(folder / "plain-file", "x");
    const Case cases[] = {
        {"same folder", data, data / ".", separate},
        {"destination inside the source", data, data / "inner", separate},
        {"source inside the destination", data, folder.path(), separate},
        {"destination cannot be created", data, folder / "plain-file" / "Stagora", unavailable},
        {"a name that only shares a prefix is separate", data, prefixSibling, State::copied()},
    };
    for (const auto& c : cases) {
        auto report = CurrentStateTransfer(c.destination).transferFolder(c.source);
        EXPECT_EQ(report.items[1].state, c.state) << c.description;
        // A whole-folder outcome puts the same state on all six items. In the copied case the
        // other items are sourceMissing and are not compared.
        if (c.state.kind() != State::Kind::copied) {
            EXPECT_EQ(statesOf(report), all(c.state)) << c.description;
        }
    }

    // A source open to writes by others is refused as a whole.
    fs::permissions(data, fs::perms(0777));
    auto report = CurrentStateTransfer(folder / "elsewhere").transferFolder(data);
    EXPECT_EQ(statesOf(report), all(State::rejected(
                                    "Transferred data must belong to the current user and reject external writes.")));
    // A source reached through a link is not canonical.
    fs::permissions(data, fs::perms(0700));
    // The mode was reset to 0700 first, so that the link alone causes the refusal.
    fs::create_directory_symlink(data, folder / "link");
    report = CurrentStateTransfer(folder / "elsewhere").transferFolder(folder / "link");
    EXPECT_EQ(statesOf(report), all(State::rejected("Data directory must be a canonical real directory.")));
}

TEST(CurrentStateTransferTest, RacesBetweenValidationAndMoveLeaveNothingBehind) {
    struct Case {
        const char* description;
        std::string filename;
        // Runs after the temporary copy was made, given the source and destination items.
        std::function<void(const fs::path& source, const fs::path& destination)> meanwhile;
        State state;
        std::function<void(const fs::path& destination)> check;
    };
    const Case cases[] = {
        {"source document rewritten", "settings.json",
         [](const fs::path& source, const fs::path&) {
             TestFolder::write(source, R"({"version":6,"settings":{"x":1},"connectionAccess":{},"karaokeAccess":{}})",
                               0644);
         },
         State::rejected("Source changed during transfer."),
         [](const fs::path& destination) { EXPECT_FALSE(fs::exists(destination)); }},
        {"file added to the visual folder", "setlists.json.visual-shows",
         [](const fs::path& source, const fs::path&) { TestFolder::write(source / "images" / "new.png", "n"); },
         State::rejected("Source changed during transfer."),
         [](const fs::path& destination) { EXPECT_FALSE(fs::exists(destination)); }},
        {"source replaced by a broken document", "cues.json",
         [](const fs::path& source, const fs::path&) { TestFolder::write(source, R"({"cueFolder":1})", 0644); },
         State::rejected("Unsupported current Cues configuration."),
         [](const fs::path& destination) { EXPECT_FALSE(fs::exists(destination)); }},
        {"destination document appeared", "settings.json",
         [](const fs::path&, const fs::path& destination) { TestFolder::write(destination, "theirs", 0600); },
         State::failed("Copy failed."),
         [](const fs::path& destination) { EXPECT_EQ(TestFolder::read(destination), "theirs"); }},
        {"destination folder appeared", "setlists.json.visual-shows",
         [](const fs::path&, const fs::path& destination) { fs::create_directory(destination); },
         State::failed("Copy failed."),
         [](const fs::path& destination) { EXPECT_TRUE(fs::is_empty(destination)); }},
    };
    // A fresh folder per case, with settings.json, cues.json and the visual folder as the only
    // sources, so the other three items are sourceMissing and skipped by the exists check below.
    for (const auto& c : cases) {
        TestFolder folder;
        fs::path source = makeDataRoot(folder / "src", {"settings.json", "cues.json"}, true);
        fs::path destination = folder / "dest";
        bool called = false;
        // The hook gets each item's filename and the path of its temporary copy. It checks that
        // the copy exists for every item but alters files only for the case's own item.
        CurrentStateTransfer transfer(destination, [&](std::string_view filename, const fs::path& copy) {
            EXPECT_TRUE(fs::exists(copy)) << c.description;
            if (filename != c.filename) return;
            called = true;
            c.meanwhile(source / c.filename, destination / c.filename);
        });
        auto report = transfer.transferFolder(source);
        // called proves the hook reached the targeted item, so the race really happened.
        EXPECT_TRUE(called) << c.description;
        for (const auto& item : report.items) {
            if (item.filename == c.filename) {
                EXPECT_EQ(item.state, c.state) << c.description;
            } else if (fs::exists(source / item.filename)) {
                EXPECT_EQ(item.state, State::copied()) << c.description << " " << item.filename;
            }
        }
        // Changed sources leave no destination entry, and entries that appeared in the destination
        // meanwhile are kept untouched. The broken cues.json is rejected with the document's own
        // validation message, so the source is checked again after the copy.
        c.check(destination / c.filename);
        EXPECT_TRUE(temporaryLeftovers(destination).empty()) << c.description;
    }
}

TEST(CurrentStateTransferTest, HostileVisualFolderIsRejectedWithoutBlocking) {
    TestFolder folder;
    fs::path source = makeDataRoot(folder / "src", {"settings.json"}, true);
    // A FIFO deep inside the visual folder; opening one for reading waits for a writer, so this
    // test finishing shows the transfer does not wait on it.
    ASSERT_EQ(::mkfifo((source / "setlists.json.visual-shows" / "images" / "pipe").c_str(), 0600), 0);
    fs::path destination = folder / "dest";
    auto report = CurrentStateTransfer(destination).transferFolder(source);
    // Only settings.json was written, so setlists.json at index 0 is missing and settings.json at
    // index 1 is copied; the FIFO's rejection stays on the visual folder at index 5.
    EXPECT_EQ(report.items[0].state, State::sourceMissing());
    EXPECT_EQ(report.items[1].state, State::copied());
    EXPECT_EQ(report.items[5].state, State::rejected("Source must contain only regular files and directories."));
    // The rejected folder is not partly copied.
    EXPECT_FALSE(fs::exists(destination / "setlists.json.visual-shows"));
    EXPECT_TRUE(temporaryLeftovers(destination).empty());
}
