#pragma once

#include <compare>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "Models/OptionalModuleID.h"
#include "Models/RuntimeState.h"

namespace stagora {

// One row of the home screen's module list: something the system put on this computer that
// the user may remove again, or install. Built afresh from the store's state on every call.
struct InstalledModule {
    // The identity of a row, in display order of its kinds.
    class ID {
    public:
        enum class Kind { reaperIntegration, cuesPlugin, looperPlugin, optional, legacyFullPack };

        static ID reaperIntegration() { return ID(Kind::reaperIntegration); }
        static ID cuesPlugin() { return ID(Kind::cuesPlugin); }
        static ID looperPlugin() { return ID(Kind::looperPlugin); }
        static ID optional(OptionalModuleID module) { return ID(Kind::optional, module); }
        static ID legacyFullPack() { return ID(Kind::legacyFullPack); }

        Kind kind() const { return kind_; }
        // The module of an `optional` row; lyricsSync for every other kind.
        OptionalModuleID module() const { return module_; }

        friend bool operator==(const ID&, const ID&) = default;
        friend auto operator<=>(const ID&, const ID&) = default;

    private:
        explicit ID(Kind kind, OptionalModuleID module = OptionalModuleID::lyricsSync) : kind_(kind), module_(module) {}
        Kind kind_;
        OptionalModuleID module_;
    };

    // Whether and how the row can be removed.
    class Removal {
    public:
        enum class Kind { available, blocked, notInstalled };

        // Allowed; the text is the confirmation message.
        static Removal available(std::string text) { return Removal(Kind::available, std::move(text)); }
        // Refused for now; the text is the reason shown under the row.
        static Removal blocked(std::string reason) { return Removal(Kind::blocked, std::move(reason)); }
        static Removal notInstalled() { return Removal(Kind::notInstalled, {}); }

        Kind kind() const { return kind_; }
        const std::string& text() const { return text_; }

        friend bool operator==(const Removal&, const Removal&) = default;

    private:
        Removal(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
        Kind kind_;
        std::string text_;
    };

    ID id = ID::reaperIntegration();
    std::string title;
    std::string summary;
    // The name of the row's icon in the icon theme.
    std::string systemImage;
    std::string status;
    bool isInstalled = false;
    std::vector<std::filesystem::path> locations;
    Removal removal = Removal::notInstalled();
    bool canInstall = false;

    friend bool operator==(const InstalledModule&, const InstalledModule&) = default;
};

// The one-line description of an optional module, in the current interface language.
std::string summary(OptionalModuleID id);
// The symbol that stands for the module in the lists.
std::string systemImage(OptionalModuleID id);

// The short name of a runtime state in the current interface language; a failure's message is
// not part of it.
std::string displayLabel(const RuntimeState& state);

// A byte count as the desktop shows file sizes.
std::string formattedFileSize(std::int64_t bytes);

}  // namespace stagora
