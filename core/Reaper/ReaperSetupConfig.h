#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Reaper/ReaperSetupState.h"
#include "Reaper/ReaperToolbar.h"

namespace stagora {

// What a set-up would make of reaper-kb.ini and reaper-menu.ini.
struct ReaperSetupConfigPlan {
    std::string keyboard;
    std::optional<std::string> menu;  // absent only when no menu text was given and nothing was added
    std::string commandID;            // the Action the plan keeps or adds
    ReaperSetupState toolbar = ReaperSetupState::ready();

    friend bool operator==(const ReaperSetupConfigPlan&, const ReaperSetupConfigPlan&) = default;
};

// Pure transforms over reaper-kb.ini (REAPER's Actions, key bindings and custom actions)
// and reaper-menu.ini: recognise the system's script Actions, plan the state with exactly
// one canonical Action that every menu item, key binding and custom action step of the
// system points at, and plan their removal. Lines that are not the system's pass through
// byte for byte.
class ReaperSetupConfig {
public:
    ReaperSetupConfig() = delete;

    // The canonical script, relative to REAPER's Scripts folder, and the others the
    // system has shipped under.
    static constexpr std::string_view canonicalScriptPath = "Stagora/Stagora.lua";
    static const std::vector<std::string_view>& scriptPaths();

    static std::vector<std::string> splitLines(std::string_view text);
    // Command ids (without a leading "_") of every menu item line, in every section.
    static std::set<std::string, std::less<>> commandIDs(std::string_view menu);

    static ReaperSetupConfigPlan plan(std::string_view keyboard, const std::optional<std::string>& menu,
                                      const std::filesystem::path& resource, std::optional<ReaperToolbar> toolbar,
                                      const std::string& newCommandID);
    static ReaperSetupConfigPlan plan(std::string_view keyboard, const std::optional<std::string>& menu,
                                      const std::filesystem::path& resource, std::optional<ReaperToolbar> toolbar);
    static std::optional<std::string> installedCommandID(std::string_view keyboard,
                                                         const std::optional<std::string>& menu,
                                                         const std::filesystem::path& resource);
    // The texts without any of the system's Actions and without the menu items that ran them.
    static std::pair<std::string, std::optional<std::string>> removal(std::string_view keyboard,
                                                                      const std::optional<std::string>& menu,
                                                                      const std::filesystem::path& resource);

    // "RS" and 40 lower-case hexadecimal digits, fresh on every call.
    static std::string newActionCommandID();
    // The Action line the system writes, without a line ending.
    static std::string actionLine(std::string_view commandID);
    // The instruction shown when the button cannot be added automatically.
    static std::string toolbarInstruction();

    struct Token {
        std::string text;
        std::size_t begin = 0;  // where the token's bytes start in the line, quotes included
        std::size_t end = 0;
        bool quoted = false;
    };
    // One line of reaper-kb.ini as REAPER splits it: blanks separate, double quotes group,
    // a backslash inside quotes escapes. An unterminated quote or a backslash ending the
    // line spoils the whole line (no tokens).
    static std::vector<Token> tokenize(std::string_view line);

    struct Action {
        std::size_t index = 0;
        std::string commandID;
        bool canonical = false;
    };
    // The system's Actions of a reaper-kb.ini text, in line order.
    static std::vector<Action> records(std::string_view keyboard, const std::filesystem::path& resource);
    // The item or icon number of a menu line.
    static std::optional<std::int64_t> slot(std::string_view line, std::string_view prefix);
};

}  // namespace stagora
