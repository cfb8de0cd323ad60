/*
 * Checks OptionalModuleOffer::make, which turns a module's installation status into a status line,
 * an optional detail and an action. The inputs are the status, a missing dependency, the bytes of
 * a paused download and a size formatter. A single table of cases runs each input once in English,
 * comparing the whole offer, and once in Russian, comparing status and detail and requiring the
 * same action. The formatter wraps each number in angle brackets, so a test can see which count
 * went into which text. A second test checks that offer equality compares every field.
 */
#include <gtest/gtest.h>

#include "LanguageScope.h"
#include "Models/OptionalModuleOffer.h"
#include "Support/AppLanguage.h"

using namespace stagora;

namespace {

using Action = OptionalModuleOffer::Action;
using State = ModuleInstallationState;

// Sizes written so that a test sees which number went where.
std::string bytes(std::int64_t n) { return "<" + std::to_string(n) + ">"; }

// Always the vision module. The other fields start empty, and the cases fill them in through the
// with helper.
ModuleInstallationStatus status(State state) { return {OptionalModuleID::vision, state, {}, {}, {}, {}, {}}; }

}  // namespace

TEST(OptionalModuleOfferTest, EveryRuleOfTheOfferInBothLanguages) {
    // Copies a base status, lets the case mutate it, and wraps the result as the optional that
    // make takes.
    auto with = [](State state, auto change) {
        auto value = status(state);
        change(value);
        return std::optional<ModuleInstallationStatus>(value);
    };
    auto plain = [](State state) { return std::optional<ModuleInstallationStatus>(status(state)); };
    // From the cases: version 2.0, 500 bytes to download, and 900 bytes on disk once it is
    // installed.
    const ModuleUpdateOffer update{"2.0", 500, 900};
    const auto lyrics = OptionalModuleID::lyricsSync;

    // missing names a dependency still to install. partial is the size of a paused download, and
    // the cases drive it to zero, negative, equal and one byte short.
    struct Case {
        const char* name;
        std::optional<ModuleInstallationStatus> status;
        std::optional<OptionalModuleID> missing;
        std::int64_t partial;
        OptionalModuleOffer english;
        std::string russianStatus;
        std::optional<std::string> russianDetail;
    };
    // How the action is derived. When a partial download is above zero and below the size, the
    // action is resume with the bytes left: 999 of 1000 gives resume(1), 250 of 1000 gives
    // resume(750), and 200 of an update's 500 gives resume(300). A partial of zero or less, equal
    // to the size, or with an unknown size of 0 falls back to install. A missing dependency always
    // yields no action, even on an update with a partial download.
    const std::vector<Case> cases{
        {"no status yet", std::nullopt, std::nullopt, 50, {"checking", std::nullopt, Action::none()}, "проверяется",
         std::nullopt},
        {"downloading", with(State::downloading, [](auto& s) { s.installedBytes = 7; }), std::nullopt, 0,
         {"Downloading", std::nullopt, Action::none()}, "Загружается", std::nullopt},
        {"verifying", plain(State::verifying), std::nullopt, 0, {"Downloading", std::nullopt, Action::none()},
         "Загружается", std::nullopt},
        {"missing package", with(State::missing, [](auto& s) { s.downloadBytes = 10; }), lyrics, 0,
         {"Package not published yet", std::nullopt, Action::none()}, "Пакет пока не опубликован", std::nullopt},
        {"ready with version and size", with(State::ready, [](auto& s) { s.version = "1.2"; s.installedBytes = 300; }),
         std::nullopt, 0, {"Installed · 1.2", "Disk space: <300>", Action::none()}, "Установлен · 1.2",
         "Место на диске: <300>"},
        {"ready without version or size", plain(State::ready), std::nullopt, 0,
         {"Installed", std::nullopt, Action::none()}, "Установлен", std::nullopt},
        {"incompatible with message",
         with(State::incompatible, [](auto& s) { s.message = "needs a newer C library"; }), std::nullopt, 0,
         {"Not compatible with this machine", "needs a newer C library", Action::none()},
         "Несовместим с этим компьютером", "needs a newer C library"},
        {"incompatible without message", plain(State::incompatible), std::nullopt, 0,
         {"Not compatible with this machine", std::nullopt, Action::none()}, "Несовместим с этим компьютером",
         std::nullopt},
        {"available, dependency missing", with(State::available, [](auto& s) { s.downloadBytes = 10; }), lyrics, 4,
         {"Not installed", "Install “Automatic lyrics sync” first.", Action::none()}, "Не установлен",
         "Сначала установите модуль «Автосинхронизация текста»."},
        {"failed, dependency missing", with(State::failed, [](auto& s) { s.message = "broken"; }), lyrics, 0,
         {"Not installed", "Install “Automatic lyrics sync” first.", Action::none()}, "Не установлен",
         "Сначала установите модуль «Автосинхронизация текста»."},
        {"available, fresh", with(State::available, [](auto& s) { s.downloadBytes = 1000; }), std::nullopt, 0,
         {"Module not installed — download <1000>", std::nullopt, Action::install(1000)},
         "Модуль не установлен — скачать <1000>", std::nullopt},
        {"available, negative partial", with(State::available, [](auto& s) { s.downloadBytes = 1000; }), std::nullopt,
         -5, {"Module not installed — download <1000>", std::nullopt, Action::install(1000)},
         "Модуль не установлен — скачать <1000>", std::nullopt},
        {"available, partial equals the size", with(State::available, [](auto& s) { s.downloadBytes = 1000; }),
         std::nullopt, 1000, {"Module not installed — download <1000>", std::nullopt, Action::install(1000)},
         "Модуль не установлен — скачать <1000>", std::nullopt},
        {"available, partial one byte short",
         with(State::available, [](auto& s) { s.downloadBytes = 1000; s.installedBytes = 80; }), std::nullopt, 999,
         {"Download paused: <999> of <1000>", "Disk space: <80>", Action::resume(1)},
         "Загрузка прервана: скачано <999> из <1000>", "Место на диске: <80>"},
        {"available, unknown size", plain(State::available), std::nullopt, 40,
         {"Module not installed — download <0>", std::nullopt, Action::install(0)}, "Модуль не установлен — скачать <0>",
         std::nullopt},
        {"available after an earlier version",
         with(State::available, [](auto& s) { s.downloadBytes = 1000; s.message = "1.0 installed"; s.installedBytes = 70; }),
         std::nullopt, 0, {"Update available — download <1000>", "Disk space: <70>", Action::install(1000)},
         "Доступно обновление — скачать <1000>", "Место на диске: <70>"},
        {"paused after an earlier version",
         with(State::available, [](auto& s) { s.downloadBytes = 1000; s.message = "1.0 installed"; }), std::nullopt,
         250, {"Download paused: <250> of <1000>", std::nullopt, Action::resume(750)},
         "Загрузка прервана: скачано <250> из <1000>", std::nullopt},
        {"failed with message and size",
         with(State::failed, [](auto& s) { s.downloadBytes = 1000; s.message = "checksum"; s.installedBytes = 60; }),
         std::nullopt, 0, {"Module not installed — download <1000>", "checksum\nDisk space: <60>", Action::install(1000)},
         "Модуль не установлен — скачать <1000>", "checksum\nМесто на диске: <60>"},
        {"failed without message or size", with(State::failed, [](auto& s) { s.downloadBytes = 1000; }), std::nullopt, 0,
         {"Module not installed — download <1000>", std::nullopt, Action::install(1000)},
         "Модуль не установлен — скачать <1000>", std::nullopt},
        {"update, fresh", with(State::ready, [&](auto& s) { s.version = "1.0"; s.update = update; s.installedBytes = 1; }),
         std::nullopt, 0,
         {"Update available — download <500>", "Version 1.0 is installed; 2.0 is available.\nDisk space: <900>",
          Action::install(500)},
         "Доступно обновление — скачать <500>", "Установлена версия 1.0, доступна 2.0.\nМесто на диске: <900>"},
        {"update, partial equals the size", with(State::ready, [&](auto& s) { s.version = "1.0"; s.update = update; }),
         std::nullopt, 500,
         {"Update available — download <500>", "Version 1.0 is installed; 2.0 is available.\nDisk space: <900>",
          Action::install(500)},
         "Доступно обновление — скачать <500>", "Установлена версия 1.0, доступна 2.0.\nМесто на диске: <900>"},
        {"update, paused", with(State::ready, [&](auto& s) { s.version = "1.0"; s.update = update; }), std::nullopt, 200,
         {"Update download paused: <200> of <500>", "Version 1.0 is installed; 2.0 is available.\nDisk space: <900>",
          Action::resume(300)},
         "Загрузка обновления прервана: скачано <200> из <500>",
         "Установлена версия 1.0, доступна 2.0.\nМесто на диске: <900>"},
        {"update without installed version", with(State::ready, [&](auto& s) { s.update = update; }), std::nullopt, 0,
         {"Update available — download <500>", "Version 2.0 is available.\nDisk space: <900>", Action::install(500)},
         "Доступно обновление — скачать <500>", "Доступна версия 2.0.\nМесто на диске: <900>"},
        {"update with a missing dependency", with(State::ready, [&](auto& s) { s.version = "1.0"; s.update = update; }),
         lyrics, 200,
         {"Installed · 1.0", "Version 1.0 is installed; 2.0 is available.\nInstall “Automatic lyrics sync” first.",
          Action::none()},
         "Установлен · 1.0",
         "Установлена версия 1.0, доступна 2.0.\nСначала установите модуль «Автосинхронизация текста»."},
    };
    // SCOPED_TRACE labels any failure with the case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            LanguageScope english(AppLanguage::en);
            EXPECT_EQ(OptionalModuleOffer::make(OptionalModuleID::vision, c.status, c.missing, c.partial, bytes),
                      c.english);
        }
        LanguageScope russian(AppLanguage::ru);
        auto offer = OptionalModuleOffer::make(OptionalModuleID::vision, c.status, c.missing, c.partial, bytes);
        EXPECT_EQ(offer.status, c.russianStatus);
        EXPECT_EQ(offer.detail, c.russianDetail);
        // Actions don't depend on the language, so the English expectation serves for both.
        EXPECT_EQ(offer.action, c.english.action);
    }
}

// The first offer comes from the "available, fresh" input, whose detail is nullopt.
TEST(OptionalModuleOfferTest, OffersCompareFieldByFieldDownToTheByteCount) {
    LanguageScope english(AppLanguage::en);
    auto available = status(State::available);
    available.downloadBytes = 1000;
    const auto first = OptionalModuleOffer::make(OptionalModuleID::vision, available, std::nullopt, 0, bytes);
    EXPECT_EQ(first, OptionalModuleOffer::make(OptionalModuleID::vision, available, std::nullopt, 0, bytes));
    auto changed = first;
    changed.action = Action::install(1001);
    EXPECT_NE(first, changed);
    // The same byte count with a different kind of action must still compare unequal.
    EXPECT_NE(Action::install(10), Action::resume(10));
    changed = first;
    // An empty detail is not the same as no detail at all.
    changed.detail = "";
    EXPECT_NE(first, changed);
}
