/*
 * Pins down the fixed facts of each optional module ID: exact raw-value parsing, which modules
 * depend on the lyrics core, the language codes, the plugin bundle names and the localized titles.
 * It also checks the Unicode white-space test in UTF8.
 */
#include "Models/OptionalModuleID.h"
#include "Support/AppLanguage.h"
#include "Support/UTF8.h"

#include <gtest/gtest.h>

#include "LanguageScope.h"

using namespace stagora;

TEST(OptionalModuleIDTest, RawValuesParseExactlyAndNothingElse) {
    EXPECT_EQ(optionalModuleIDFromRawValue("lyrics-sync-ru"), OptionalModuleID::lyricsSyncRu);
    // Parsing is exact. Other letter case, underscores, a trailing space, the empty string and a
    // case-changed suffix all give nullopt.
    for (const char* raw : {"Lyrics-Sync-Ru", "lyrics_sync_ru", "lyrics-sync-ru ", "", "cues-VST3"}) {
        EXPECT_EQ(optionalModuleIDFromRawValue(raw), std::nullopt) << raw;
    }
}

TEST(OptionalModuleIDTest, DependenciesLanguagesAndPluginBundles) {
    for (auto id : allOptionalModuleIDs) {
        // Only the two lyrics language models require lyricsSync and carry a language; every other
        // ID has neither.
        bool languageModel = id == OptionalModuleID::lyricsSyncRu || id == OptionalModuleID::lyricsSyncEn;
        EXPECT_EQ(requiredModules(id),
                  languageModel ? std::vector{OptionalModuleID::lyricsSync} : std::vector<OptionalModuleID>{})
            << rawValue(id);
        EXPECT_EQ(language(id).has_value(), languageModel) << rawValue(id);
    }
    EXPECT_EQ(language(OptionalModuleID::lyricsSyncRu), "ru");
    EXPECT_EQ(language(OptionalModuleID::lyricsSyncEn), "en");
    EXPECT_EQ(pluginBundleName(OptionalModuleID::cuesVst3), "Stagora Cues.vst3");
    EXPECT_EQ(pluginBundleName(OptionalModuleID::looperVst3), "Stagora Looper.vst3");
    for (auto id : {OptionalModuleID::lyricsSync, OptionalModuleID::lyricsSyncRu, OptionalModuleID::lyricsSyncEn,
                    OptionalModuleID::vision}) {
        EXPECT_EQ(pluginBundleName(id), std::nullopt) << rawValue(id);
    }
}

TEST(OptionalModuleIDTest, TitleFollowsTheCurrentLanguageOnEveryRead) {
    {
        // Each scope sets the app language. The title read under the second scope must follow that
        // language rather than keep the first value.
        LanguageScope scope(AppLanguage::en);
        EXPECT_EQ(title(OptionalModuleID::vision), "Gesture module");
    }
    LanguageScope scope(AppLanguage::ru);
    EXPECT_EQ(title(OptionalModuleID::vision), "Модуль жестов");
}

TEST(UTF8Test, WhiteSpaceIsTheUnicodePropertyNotTheLocales) {
    // Accepted: the ASCII controls from tab to carriage return, space, the no-break spaces, and
    // the line and paragraph separators.
    for (char32_t yes : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                         U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
        EXPECT_TRUE(UTF8::isWhiteSpace(yes)) << std::hex << static_cast<unsigned>(yes);
    }
    // Rejected: NUL, a control outside white space, and the zero-width and joiner characters, none
    // of which have the Unicode White_Space property.
    for (char32_t no : {U'a', U'\0', U'\x1C', U'\u180E', U'\u200B', U'\u200D', U'\u2060', U'\uFEFF'}) {
        EXPECT_FALSE(UTF8::isWhiteSpace(no)) << std::hex << static_cast<unsigned>(no);
    }
}
