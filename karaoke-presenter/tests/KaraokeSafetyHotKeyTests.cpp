/*
 * Drives KaraokeSafetyHotKey against a recording registrar, which keeps live registrations by
 * number and fires the installed handler for a simulated press. Prepare adds the new shortcut
 * beside the active one, commit drops the old registration and rollback drops the new one. A
 * refused registration still uses up its number, and a failed construction leaves neither a
 * handler nor a registration behind.
 */
#include <gtest/gtest.h>

#include "KaraokeSafetyHotKey.h"
#include "KaraokeSafetyProtocolError.h"

#include <map>
#include <set>

using namespace stagora;

namespace {

// Records what is in force and refuses the combinations it is told are taken.
class RecordingRegistrar : public KaraokeHotKeyRegistrar {
public:
    // handler is what installHandler gave; live maps each registration number to its shortcut;
    // taken lists codes to refuse; attempted keeps every number tried, refused ones included.
    std::function<void(std::uint32_t)> handler;
    std::map<std::uint32_t, KaraokeEmergencyShortcut> live;
    std::set<std::string> taken;
    std::vector<std::uint32_t> attempted;

    void installHandler(std::function<void(std::uint32_t)> onPressed) override { handler = std::move(onPressed); }
    void removeHandler() override { handler = nullptr; }
    void registerShortcut(std::uint32_t id, const KaraokeEmergencyShortcut& shortcut) override {
        // The number is recorded before the refusal, so refused numbers show in attempted.
        attempted.push_back(id);
        if (taken.count(shortcut.code)) {
            throw KaraokeSafetyProtocolError::unavailable("Emergency shortcut registration failed (X error BadAccess); choose another combination.");
        }
        live[id] = shortcut;
    }
    void unregisterShortcut(std::uint32_t id) override { live.erase(id); }

    // Presses a combination the way the keyboard would: only a live registration reacts.
    void press(const std::string& code) {
        // Only the first live registration with a matching code fires, and it passes its own
        // number; no match or no handler does nothing.
        for (const auto& [id, shortcut] : live) {
            if (shortcut.code == code && handler) {
                handler(id);
                return;
            }
        }
    }
    std::set<std::string> liveCodes() const {
        std::set<std::string> codes;
        for (const auto& [id, shortcut] : live) codes.insert(shortcut.code);
        return codes;
    }
};

const KaraokeEmergencyShortcut keyA{"KeyA", false, true, false, false};
const KaraokeEmergencyShortcut keyB{"KeyB", false, true, false, false};

std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(KaraokeSafetyHotKeyTest, PrepareCommitAndRollbackSwapWithoutAGap) {
    auto registrar = std::make_shared<RecordingRegistrar>();
    int presses = 0;
    KaraokeSafetyHotKey hotKey(registrar, keyA, [&] { ++presses; });
    EXPECT_EQ(registrar->liveCodes(), (std::set<std::string>{"KeyA"}));

    hotKey.prepare(keyB);
    EXPECT_EQ(registrar->liveCodes(), (std::set<std::string>{"KeyA", "KeyB"}));
    // While the change is pending, both registrations fire the same callback, which makes two
    // presses in all.
    registrar->press("KeyA");
    registrar->press("KeyB");
    EXPECT_EQ(presses, 2);
    EXPECT_EQ(failure([&] { hotKey.prepare(keyA); }), "An emergency shortcut change is already pending.");
    EXPECT_EQ(hotKey.pendingShortcut(), keyB);

    hotKey.rollback();
    EXPECT_EQ(registrar->liveCodes(), (std::set<std::string>{"KeyA"}));
    EXPECT_EQ(failure([&] { hotKey.commit(); }), "No emergency shortcut change is pending.");

    hotKey.prepare(keyB);
    hotKey.commit();
    EXPECT_EQ(registrar->liveCodes(), (std::set<std::string>{"KeyB"}));
    EXPECT_EQ(hotKey.activeShortcut(), keyB);
    // Commit removed the old registration, so pressing KeyA leaves the count at 2.
    registrar->press("KeyA");
    EXPECT_EQ(presses, 2);

    // Preparing the active shortcut again registers nothing twice.
    hotKey.prepare(keyB);
    // Only one registration stays live, so the active combination is not registered a second time.
    EXPECT_EQ(registrar->live.size(), 1u);
    hotKey.commit();
    EXPECT_EQ(registrar->liveCodes(), (std::set<std::string>{"KeyB"}));

    hotKey.cleanup();
    EXPECT_TRUE(registrar->live.empty());
    EXPECT_FALSE(registrar->handler);
}

TEST(KaraokeSafetyHotKeyTest, RefusedRegistrationKeepsTheActiveOneAndUsesUpItsNumber) {
    auto registrar = std::make_shared<RecordingRegistrar>();
    registrar->taken = {"KeyB"};
    KaraokeSafetyHotKey hotKey(registrar, keyA, [] {});
    EXPECT_EQ(failure([&] { hotKey.prepare(keyB); }),
              "Emergency shortcut registration failed (X error BadAccess); choose another combination.");
    EXPECT_FALSE(hotKey.pendingShortcut().has_value());
    EXPECT_EQ(registrar->liveCodes(), (std::set<std::string>{"KeyA"}));
    const KaraokeEmergencyShortcut keyC{"KeyC", true, false, false, false};
    hotKey.prepare(keyC);
    // Number 1 went to KeyA at construction, 2 to the refused KeyB and 3 to KeyC.
    EXPECT_EQ(registrar->attempted, (std::vector<std::uint32_t>{1, 2, 3}));

    // The rollback clears the pending KeyC, and then Escape fails validation before any
    // registration, so attempted stays at three.
    EXPECT_EQ(failure([&] { hotKey.rollback(); hotKey.prepare({"Escape", true, false, false, false}); }),
              "Emergency shortcut requires Command or Control and a supported physical key.");
    EXPECT_EQ(registrar->attempted.size(), 3u);
}

// Construction throws when KeyA is taken, and afterwards neither the handler nor a registration
// remains.
TEST(KaraokeSafetyHotKeyTest, CreationFailureRemovesTheHandler) {
    auto registrar = std::make_shared<RecordingRegistrar>();
    registrar->taken = {"KeyA"};
    EXPECT_THROW(KaraokeSafetyHotKey(registrar, keyA, [] {}), KaraokeSafetyProtocolError);
    EXPECT_FALSE(registrar->handler);
    EXPECT_TRUE(registrar->live.empty());
}
