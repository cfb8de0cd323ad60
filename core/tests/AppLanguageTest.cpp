/*
 * Checks how AppLanguage picks a language from preferred tags, parses raw values, chooses
 * localized text and plural forms, and how Base64URL encodes without padding and decodes only
 * exact input, each test naming the failing input in its message.
 */
#include <gtest/gtest.h>

#include "Support/AppLanguage.h"
#include "Support/Base64URL.h"

using namespace stagora;

TEST(AppLanguageTest, ResolveTakesTheFirstTagWhoseFirstPieceIsKnown) {
    struct Case {
        std::vector<std::string> tags;
        AppLanguage expected;
    };
    // A tag with an unknown first piece, such as "-" or "de-DE", is passed over; case and an
    // underscore separator do not matter, and with no known tag, an empty list included, the
    // answer is ru.
    const Case cases[] = {
        {{"en-US", "ru"}, AppLanguage::en}, {{"ru-RU", "en"}, AppLanguage::ru},
        {{"-", "en"}, AppLanguage::en},     {{}, AppLanguage::ru},
        {{"EN_gb"}, AppLanguage::en},       {{"_en"}, AppLanguage::en},
        {{"de-DE", "ru-RU", "en"}, AppLanguage::ru}, {{"fr", "pt-BR"}, AppLanguage::ru},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppLanguage::resolve(c.tags), c.expected) << ::testing::PrintToString(c.tags);
    }
}

TEST(AppLanguageTest, RawValuesAreCaseSensitiveAndLocalizedPicksByCurrent) {
    EXPECT_FALSE(AppLanguage::fromRawValue("EN"));
    EXPECT_EQ(AppLanguage::fromRawValue("en"), AppLanguage::en);
    EXPECT_EQ(AppLanguage::fromRawValue("ru")->autonym(), "Русский");

    AppLanguage::setCurrent(AppLanguage::en);
    EXPECT_EQ(localized("да", "yes"), "yes");
    AppLanguage::setCurrent(AppLanguage::ru);
    EXPECT_EQ(localized("да", "yes"), "да");
    // An empty Russian text is returned as it is, not replaced by the English one.
    EXPECT_EQ(localized("", "yes"), "");
}

TEST(AppLanguageTest, PluralRules) {
    // Russian forms follow the last two digits: 21 and 121 take one, 11 to 14, 111 and 112 take
    // many, and -3 is judged like 3.
    const std::pair<long long, const char*> ru[] = {
        {1, "one"},   {21, "one"},  {101, "one"}, {121, "one"}, {-1, "one"},   {2, "few"},
        {4, "few"},   {22, "few"},  {104, "few"}, {122, "few"}, {-3, "few"},   {0, "many"},
        {5, "many"},  {11, "many"}, {12, "many"}, {13, "many"}, {14, "many"},  {111, "many"},
        {112, "many"},
    };
    for (auto [n, form] : ru) EXPECT_EQ(pluralRu(n, "one", "few", "many"), form) << n;
    EXPECT_EQ(pluralEn(1, "one", "other"), "one");
    for (long long n : {0LL, 2LL, -1LL}) EXPECT_EQ(pluralEn(n, "one", "other"), "other") << n;
}

TEST(Base64URLTest, EncodesUnpaddedAndDecodesStrictly) {
    const std::uint8_t fbff[] = {0xFB, 0xFF};
    EXPECT_EQ(Base64URL::encode(std::span(fbff)), "-_8");
    EXPECT_EQ(Base64URL::encode(std::string_view("")), "");
    EXPECT_EQ(Base64URL::decode("-_8"), (std::vector<std::uint8_t>{0xFB, 0xFF}));
    EXPECT_EQ(Base64URL::decode(""), std::vector<std::uint8_t>{});
    EXPECT_FALSE(Base64URL::decode("A"));
    EXPECT_FALSE(Base64URL::decode("ab c"));
    EXPECT_FALSE(Base64URL::decode("ab\ncd"));
    std::vector<std::uint8_t> bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 250);
    auto text = Base64URL::encode(bytes);
    // 32 bytes are 256 bits; at six bits per character that is 42 and two thirds, so 43 characters
    // without padding.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(Base64URL::decode(text), bytes);
}
