/*
 * Writes an Info.plist into a bundle on the fly and checks which feed, channel, key identifier and
 * public-key values let AppUpdateConfiguration::load succeed. A second test reads AppUpdateError
 * messages in English and then Russian from the same error object.
 */
#include "SignedFeeds/AppUpdateConfiguration.h"
#include "SignedFeeds/AppUpdateError.h"
#include "Support/AppLanguage.h"

#include <gtest/gtest.h>

#include "LanguageScope.h"
#include "Modules/ModuleFixtures.h"
#include "TestFolder.h"

using namespace stagora;
namespace fs = std::filesystem;

namespace {

const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31

// Builds a property-list document from keys and raw value markup, so a case can supply a string,
// integer or data element as a value. Nothing is escaped.
std::string plist(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string body = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
)";
    for (const auto& [key, value] : entries) body += "  <key>" + key + "</key>\n  " + value + "\n";
    return body + "</dict>\n</plist>\n";
}

std::string text(const std::string& value) { return "<string>" + value + "</string>"; }

std::optional<AppUpdateConfiguration> loadWith(const TestFolder& folder, const std::string& feed,
                                               const std::string& channel, const std::string& keyID,
                                               const std::string& key) {
    const fs::path app = folder / "Stagora.app";
    fs::create_directories(app / "Contents");
    std::vector<std::pair<std::string, std::string>> entries{{"CFBundleIdentifier", text("com.stagora.app")}};
    // An empty argument leaves the key out altogether. This is how "no channel" differs from "key
    // id empty", where an empty string element is present.
    if (!feed.empty()) entries.emplace_back("StagoraUpdateFeedURL", feed);
    if (!channel.empty()) entries.emplace_back("StagoraUpdateChannel", channel);
    if (!keyID.empty()) entries.emplace_back("StagoraUpdateKeyID", keyID);
    if (!key.empty()) entries.emplace_back("StagoraUpdatePublicKey", key);
    // Every case reuses the same bundle, so rewriting Info.plist here is what keeps one case's
    // values from reaching the next.
    TestFolder::write(app / "Contents/Info.plist", plist(entries), 0644);
    return AppUpdateConfiguration::load(ApplicationBundle(app));
}

}  // namespace

TEST(AppUpdateConfigurationTest, InfoPlistValues) {
    TestFolder folder;
    const std::string feed = text("https://updates.example.com/stable/latest.json");
    struct Case {
        const char* name;
        std::string feed, channel, keyID, key;
        bool loads;
    } cases[] = {
        {"complete", feed, text("stable"), text("release-2025.a_b"), text(key32), true},
        {"beta", feed, text("beta"), text("k"), text(key32), true},
        {"scheme HTTPS", text("HTTPS://updates.example.com/latest.json"), text("stable"), text("k"), text(key32), false},
        {"scheme http", text("http://updates.example.com/latest.json"), text("stable"), text("k"), text(key32), false},
        {"no host", text("https:///latest.json"), text("stable"), text("k"), text(key32), false},
        {"not a URL", text("updates.example.com latest"), text("stable"), text("k"), text(key32), false},
        {"feed not a text", "<integer>1</integer>", text("stable"), text("k"), text(key32), false},
        {"channel Stable", feed, text("Stable"), text("k"), text(key32), false},
        {"no channel", feed, "", text("k"), text(key32), false},
        {"key id 128", feed, text("stable"), text(std::string(128, 'k')), text(key32), true},
        {"key id 129", feed, text("stable"), text(std::string(129, 'k')), text(key32), false},
        {"key id with slash", feed, text("stable"), text("a/b"), text(key32), false},
        {"key id empty", feed, text("stable"), text(""), text(key32), false},
        {"key 31 bytes", feed, text("stable"), text("k"), text("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="), false},
        {"key 33 bytes", feed, text("stable"), text("k"), text("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"), false},
        {"key with line break", feed, text("stable"), text("k"),
         text("AAECAwQFBgcICQoLDA0ODxAREhMU\nFRYXGBkaGxwdHh8="), false},
        {"key as data", feed, text("stable"), text("k"), "<data>" + key32 + "</data>", false},
    };
    // The cases trace these rules. The feed must be a string starting with lowercase https and
    // naming a host. The channel is case-sensitive. The key identifier has 1 to 128 characters and
    // no slash. The key must be a string element of exactly 32 bytes with no line break.
    for (const auto& c : cases) {
        auto loaded = loadWith(folder, c.feed, c.channel, c.keyID, c.key);
        EXPECT_EQ(loaded.has_value(), c.loads) << c.name;
        if (loaded) {
            // Any accepted configuration holds a decoded 32-byte key.
            EXPECT_EQ(loaded->publicKey.size(), 32u) << c.name;
        }
    }
    // A bundle path that does not exist yields no configuration rather than an exception.
    EXPECT_FALSE(AppUpdateConfiguration::load(ApplicationBundle(folder / "Missing.app")));
}

TEST(AppUpdateConfigurationTest, ErrorTextsAreReadInTheCurrentLanguage) {
    // The error is built before any language is chosen, so the texts below show that message()
    // looks up the current language at each call.
    const AppUpdateError error = AppUpdateError::invalidFeed();
    LanguageScope english(AppLanguage::en);
    EXPECT_EQ(error.message(), "The update server returned invalid data.");
    EXPECT_EQ(AppUpdateError(AppUpdateError::Case::invalidBundle).message(),
              "The new version failed verification and won\u2019t be installed.");
    // Switching languages while the scope object is still alive changes what the same error object
    // returns.
    AppLanguage::setCurrent(AppLanguage::ru);
    EXPECT_EQ(error.message(), "Сервер обновлений вернул некорректные данные.");
    EXPECT_EQ(AppUpdateError(AppUpdateError::Case::downloadFailed).message(),
              "Не удалось скачать обновление. Попробуйте ещё раз — загрузка продолжится.");
}
