/*
 * Maps language tags to Russian or English and holds the process-wide current language. That
 * language is resolved once from the environment, unless setCurrent got there first. The plural
 * helpers pick a word form for a count.
 */
#include "Support/AppLanguage.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace stagora {

namespace {

// -1 marks a language not yet resolved; otherwise this holds a Value.
std::atomic<int> currentLanguage{-1};
std::once_flag currentLanguageOnce;

}  // namespace

std::optional<AppLanguage> AppLanguage::fromRawValue(std::string_view raw) {
    if (raw == "ru") return AppLanguage(ru);
    if (raw == "en") return AppLanguage(en);
    return std::nullopt;
}

std::string_view AppLanguage::rawValue() const { return value_ == ru ? "ru" : "en"; }

std::string_view AppLanguage::autonym() const { return value_ == ru ? "Русский" : "English"; }

AppLanguage AppLanguage::resolve(const std::vector<std::string>& preferredLanguages) {
    for (const auto& tag : preferredLanguages) {
        std::string lower(tag);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Takes the first non-empty piece between '-' or '_' separators: "en_US" gives "en", "-ru"
        // gives "ru", and "_" gives nothing and is skipped.
        std::string first;
        std::size_t pos = 0;
        while (pos <= lower.size()) {
            std::size_t next = lower.find_first_of("-_", pos);
            if (next == std::string::npos) next = lower.size();
            if (next > pos) {
                first = lower.substr(pos, next - pos);
                break;
            }
            pos = next + 1;
        }
        if (first.empty()) continue;
        if (first == "ru") return ru;
        if (first == "en") return en;
    }
    // With no tag naming ru or en, Russian is the default.
    return ru;
}

std::vector<std::string> AppLanguage::systemPreferredLanguages() {
    std::vector<std::string> tags;
    auto addLocale = [&](std::string value) {
        // "en_US.UTF-8@euro" names the language en_US; encoding and modifier do not matter.
        value = value.substr(0, value.find_first_of(".@"));
        if (!value.empty() && value != "C" && value != "POSIX") tags.push_back(value);
    };
    // LANGUAGE is a colon-separated list in priority order; addLocale drops its empty pieces.
    if (const char* language = std::getenv("LANGUAGE"); language && *language) {
        std::string list(language);
        std::size_t pos = 0;
        while (pos <= list.size()) {
            std::size_t next = list.find(':', pos);
            if (next == std::string::npos) next = list.size();
            addLocale(list.substr(pos, next - pos));
            pos = next + 1;
        }
    }
    // Only the first of LC_ALL, LC_MESSAGES and LANG that is set is added, after the LANGUAGE
    // entries.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(name); value && *value) {
            addLocale(value);
            break;
        }
    }
    return tags;
}

AppLanguage AppLanguage::current() {
    std::call_once(currentLanguageOnce, [] {
        int expected = -1;
        // Stores the resolved language only if nothing is stored yet.
        currentLanguage.compare_exchange_strong(expected, resolve(systemPreferredLanguages()).value());
    });
    return AppLanguage(static_cast<Value>(currentLanguage.load()));
}

void AppLanguage::setCurrent(AppLanguage language) {
    // Uses up the once flag, so a later current() never replaces the language set here with the
    // system's.
    std::call_once(currentLanguageOnce, [] {});
    currentLanguage.store(language.value());
}

std::string localized(std::string_view ru, std::string_view en) {
    // Any language other than English yields the Russian text.
    return std::string(AppLanguage::current() == AppLanguage::en ? en : ru);
}

std::string pluralRu(long long count, std::string_view one, std::string_view few, std::string_view many) {
    // Takes the magnitude in unsigned arithmetic, so even the most negative value does not
    // overflow; -3 becomes 3.
    unsigned long long n = count < 0 ? 0ULL - static_cast<unsigned long long>(count) : static_cast<unsigned long long>(count);
    // 21 and 101 take `one`, but 11 does not. 22 takes `few`, while 12 to 14 take `many`, as do 0,
    // 5 to 20 and 25.
    if (n % 10 == 1 && n % 100 != 11) return std::string(one);
    if (n % 10 >= 2 && n % 10 <= 4) {
        auto tens = n % 100;
        return std::string(tens >= 12 && tens <= 14 ? many : few);
    }
    return std::string(many);
}

std::string pluralEn(long long count, std::string_view one, std::string_view other) {
    // Only exactly 1 takes `one`; 0 and -1 take `other`.
    return std::string(count == 1 ? one : other);
}

}  // namespace stagora
