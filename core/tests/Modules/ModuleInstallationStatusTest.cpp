/*
 * Checks the JSON form of a module's installation status and the texts of optional-module errors.
 * Encoding writes only the members that are set and never the update offer, so a round trip
 * through fromJSON loses just that offer. Reading rejects unknown or wrongly cased ids and states,
 * wrongly typed members and non-object roots, but accepts extra keys and null members. Error
 * messages are resolved in the app language current when message() is called, not when the error
 * is built.
 */
#include "Models/ModuleInstallationStatus.h"
#include "Modules/OptionalModuleError.h"
#include "Support/AppLanguage.h"
#include "Support/JSONWriter.h"

#include <gtest/gtest.h>

#include "LanguageScope.h"

using namespace stagora;

namespace {

// A vision status in the missing state with every optional member empty, the smallest value that
// still encodes an id and a state.
ModuleInstallationStatus minimal() {
    return ModuleInstallationStatus{OptionalModuleID::vision, ModuleInstallationState::missing, {}, {}, {}, {}, {}};
}

}  // namespace

TEST(ModuleInstallationStatusTest, EncodesPresentMembersOnlyAndNeverTheOffer) {
    // JSONWriter::ordered fixes the key order, so the whole text can be compared literally.
    EXPECT_EQ(JSONWriter::ordered(minimal().toJSON()), R"({"id":"vision","state":"missing"})");

    // This status carries an update offer, which the expected text below shows toJSON leaves out.
    ModuleInstallationStatus ready{OptionalModuleID::cuesVst3, ModuleInstallationState::ready, "1.2.0", 10, 20, {},
                                   ModuleUpdateOffer{"1.3.0", 11, 21}};
    const std::string text = JSONWriter::ordered(ready.toJSON());
    EXPECT_EQ(text, R"({"id":"cues-vst3","state":"ready","version":"1.2.0","downloadBytes":10,"installedBytes":20})");
    auto decoded = ModuleInstallationStatus::fromJSON(nlohmann::json::parse(text));
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->update);
    EXPECT_NE(*decoded, ready);  // only the offer differs
    // Once the offer is cleared the original equals the decoded value, which proves every other
    // member survived the round trip.
    ready.update.reset();
    EXPECT_EQ(*decoded, ready);
}

// Id and state must match exactly, case included. Byte counts must be JSON integers: 1.0 and "5"
// fail, and so does the largest unsigned 64-bit value. A non-boolean-typed message fails as well.
TEST(ModuleInstallationStatusTest, ReadingRequiresKnownIdAndStateAndTypedMembers) {
    struct Case {
        const char* json;
        bool readable;
    } cases[] = {
        {R"({"id":"vision","state":"ready","extra":[1,2]})", true},
        {R"({"id":"vision","state":"ready","version":null})", true},
        {R"({"id":"vision"})", false},
        {R"({"id":"vision","state":"Ready"})", false},
        {R"({"id":"vision","state":"installed"})", false},
        {R"({"id":"Vision","state":"ready"})", false},
        {R"({"id":"vision","state":"ready","downloadBytes":1.0})", false},
        {R"({"id":"vision","state":"ready","downloadBytes":"5"})", false},
        {R"({"id":"vision","state":"ready","downloadBytes":18446744073709551615})", false},
        {R"({"id":"vision","state":"ready","message":true})", false},
        {R"(["vision","ready"])", false},
    };
    for (const auto& c : cases) {
        // Streaming the document into the failure message names the case that broke.
        EXPECT_EQ(ModuleInstallationStatus::fromJSON(nlohmann::json::parse(c.json)).has_value(), c.readable) << c.json;
    }
}

TEST(ModuleInstallationStatusTest, DependencyMissingNamesTheModuleInBothLanguages) {
    // Built before any language is chosen, because the text is picked when message() runs.
    const auto error = OptionalModuleError::dependencyMissing(OptionalModuleID::lyricsSync);
    {
        LanguageScope english(AppLanguage::en);
        // The English text wraps the module's display name in curly double quotes.
        EXPECT_EQ(error.message(), "Install \u201c" "Automatic lyrics sync" "\u201d first.");
    }
    {
        LanguageScope russian(AppLanguage::ru);
        EXPECT_EQ(error.message(), "Сначала установите модуль «Автосинхронизация текста».");
    }
    // Equality compares both the case and the module, so another module or another case compares
    // unequal.
    EXPECT_EQ(error, OptionalModuleError::dependencyMissing(OptionalModuleID::lyricsSync));
    EXPECT_FALSE(error == OptionalModuleError::dependencyMissing(OptionalModuleID::vision));
    EXPECT_FALSE(OptionalModuleError::busy() == OptionalModuleError::unavailable());
}

TEST(ModuleInstallationStatusTest, ErrorTextsFollowTheLanguageWhenRead) {
    const auto error = OptionalModuleError::invalidSignature();
    LanguageScope english(AppLanguage::en);
    EXPECT_EQ(error.message(), "The module\u2019s executables failed verification.");
    // Changing the language directly, with the error already built, changes what the same error
    // returns.
    AppLanguage::setCurrent(AppLanguage::ru);
    EXPECT_EQ(error.message(), "Исполняемые компоненты модуля не прошли проверку.");
    // The verifying phase label of download progress follows the current language too.
    EXPECT_EQ(ModuleDownloadProgress::verifyingPhase(), "Проверка");
}
