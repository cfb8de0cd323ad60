#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stagora {

// One of the two interface languages, and the process-wide current one.
class AppLanguage {
public:
    enum Value : std::uint8_t { ru, en };

    constexpr AppLanguage(Value value) : value_(value) {}

    static std::optional<AppLanguage> fromRawValue(std::string_view raw);
    std::string_view rawValue() const;
    std::string_view autonym() const;
    constexpr Value value() const { return value_; }

    static constexpr std::array<AppLanguage, 2> allCases() { return {AppLanguage(ru), AppLanguage(en)}; }

    // The first tag whose first piece (split at "-" and "_") is ru or en decides; Russian otherwise.
    static AppLanguage resolve(const std::vector<std::string>& preferredLanguages);

    // Starts from the user's preferred languages (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
    static AppLanguage current();
    static void setCurrent(AppLanguage language);

    // The user's preferred language tags as the environment lists them.
    static std::vector<std::string> systemPreferredLanguages();

    friend constexpr bool operator==(AppLanguage a, AppLanguage b) { return a.value_ == b.value_; }

private:
    Value value_;
};

// Picks the English text when the current language is English, the Russian one otherwise.
std::string localized(std::string_view ru, std::string_view en);

std::string pluralRu(long long count, std::string_view one, std::string_view few, std::string_view many);
std::string pluralEn(long long count, std::string_view one, std::string_view other);

}  // namespace stagora
