/*
 * Plans changes to reaper-kb.ini and the menu file as pure string transforms. records tokenizes
 * each keyboard line and keeps the SCR lines whose script path, made relative to the resource
 * Scripts folder, is one of scriptPaths. plan and removal then walk the split lines beside those
 * records, matching on line index, so the records must follow line order. plan keeps one Action,
 * drops the rest, repoints key bindings, custom-action steps and menu items at it, and adds a
 * toolbar button when none exists; removal drops every recognised Action and renumbers the menu
 * items that ran them.
 */
#include "Reaper/ReaperSetupConfig.h"

#include <algorithm>
#include <glib.h>

#include "Models/ApplicationPaths.h"
#include "Reaper/ReaperConfigLines.h"
#include "Reaper/ReaperToolbarConfig.h"
#include "Support/AppLanguage.h"
#include "Support/SHA256.h"
#include "Support/UTF8.h"
#include "Support/UUID.h"

namespace stagora {

using Lines = ReaperConfigLines;

namespace {

// True for "RS" followed by at least one ASCII letter or digit: "RSa1" passes, while "RS" and
// "RS_1" do not.
bool isScriptCommandID(std::string_view id) {
    if (id.size() < 3 || !id.starts_with("RS")) return false;
    return std::all_of(id.begin() + 2, id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
}

// Removes at most one underscore, so "__RS1" yields "_RS1", which isScriptCommandID then rejects.
std::string_view withoutUnderscore(std::string_view id) {
    if (id.starts_with("_")) id.remove_prefix(1);
    return id;
}

// Returns the NFC form of the text through GLib, so a path spelled with decomposed characters
// compares byte for byte with a composed one; the input comes back unchanged if GLib gives no
// result.
std::string composed(const std::string& text) {
    // Composition is defined on valid text only; anything else cannot name one of the
    // system's scripts, and stays as it is.
    if (text.find('\0') != std::string::npos || !UTF8::isValid(text)) return text;
    gchar* normal = g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFC);
    if (!normal) return text;
    std::string result(normal);
    g_free(normal);
    return result;
}

// The script path of an Action line relative to REAPER's Scripts folder.
std::string relativeScriptPath(std::string path, const std::string& scriptsPrefix) {
    // Backslashes become slashes, then each prefix is stripped at most once and in this order.
    // With a Scripts folder of /r/Scripts, "/r/Scripts/Stagora/Stagora.lua",
    // "Scripts\Stagora\Stagora.lua" and "Scripts/./Stagora/Stagora.lua" all become
    // "Stagora/Stagora.lua"; a path elsewhere stays as written and matches no known path.
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string normal = composed(path);
    std::string_view rest = normal;
    const std::string absolute = scriptsPrefix + "/";
    if (rest.starts_with(absolute)) rest.remove_prefix(absolute.size());
    if (rest.starts_with("Scripts/")) rest.remove_prefix(8);
    if (rest.starts_with("./")) rest.remove_prefix(2);
    return std::string(rest);
}

// The bytes between prefixEnd and idEnd are replaced, and the new id is always written with a
// leading "_", whatever the old item had.
std::string rewrittenItem(const std::string& line, const Lines::MenuItem& item, const std::string& commandID) {
    // Everything after the id stays byte for byte, a lone "\r" inside the label included.
    return line.substr(0, item.prefixEnd) + "_" + commandID + line.substr(item.idEnd);
}

// Points the tokens [first, last) of a reaper-kb.ini line that name one of the system's
// Actions other than the kept one at the kept one, each keeping its "_" as written. Only
// whole unquoted tokens count: a step that merely contains an id is someone else's.
void repoint(std::string& line, const std::vector<ReaperSetupConfig::Token>& tokens, std::size_t first, std::size_t last,
             const std::string& kept, const std::set<std::string, std::less<>>& systemIDs) {
    // From the end, so that the earlier tokens' positions stay valid.
    for (std::size_t i = last; i-- > first;) {
        const auto& token = tokens[i];
        if (token.quoted) continue;
        std::string_view id = withoutUnderscore(token.text);
        if (id == kept || !systemIDs.count(id)) continue;
        // With kept RS1, "_RS2" becomes "_RS1" and "RS2" becomes "RS1".
        std::string replacement = (token.text.starts_with("_") ? "_" : "") + kept;
        line = line.substr(0, token.begin) + replacement + line.substr(token.end);
    }
}

}  // namespace

// The first entry is the canonical path and the only one that marks an Action canonical; records
// accepts all of them. The vector is built once, on first use.
const std::vector<std::string_view>& ReaperSetupConfig::scriptPaths() {
    static const std::vector<std::string_view> paths = {
        canonicalScriptPath,
        "Stagora/stagora-region-bridge.lua",
        "Stagora Dev/Stagora Dev Bridge.lua",
        "Stagora Owner/Stagora Owner.lua",
    };
    return paths;
}

std::vector<std::string> ReaperSetupConfig::splitLines(std::string_view text) { return Lines::split(text); }

std::set<std::string, std::less<>> ReaperSetupConfig::commandIDs(std::string_view menu) {
    std::set<std::string, std::less<>> ids;
    for (const auto& line : Lines::split(menu)) {
        if (auto item = Lines::menuItem(line)) ids.emplace(item->commandID);
    }
    return ids;
}

// Scans byte by byte, with isWhiteSpaceAt measuring how many bytes a blank takes. Quote characters
// are not copied into text, and quoted and unquoted parts that touch form one token: ab"c d"e
// gives the single token "abc de", marked quoted, and "" gives an empty quoted token.
std::vector<ReaperSetupConfig::Token> ReaperSetupConfig::tokenize(std::string_view line) {
    std::vector<Token> tokens;
    Token current;
    bool quoted = false;
    bool hasToken = false;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t length = 1;
        const bool blank = Lines::isWhiteSpaceAt(line, i, &length);
        const char c = line[i];
        // begin is fixed at the first byte of a new token, which is either an opening quote or a
        // non-blank.
        if (!hasToken && (c == '"' || !blank || quoted)) current.begin = i;
        // Inside quotes a backslash is dropped and the character after it is copied as it is, so
        // \" keeps a quote in the text instead of closing the group.
        if (quoted && c == '\\') {
            if (i + 1 >= line.size()) return {};
            std::size_t next = 1;
            Lines::isWhiteSpaceAt(line, i + 1, &next);
            current.text.append(line.substr(i + 1, next));
            i += 1 + next;
            hasToken = true;
            current.end = i;
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            current.quoted = true;
            hasToken = true;
            current.end = i + 1;
        } else if (blank && !quoted) {
            if (hasToken) {
                tokens.push_back(std::move(current));
                current = Token{};
            }
            hasToken = false;
        } else {
            current.text.append(line.substr(i, length));
            hasToken = true;
            current.end = i + length;
        }
        i += length;
    }
    if (quoted) return {};
    if (hasToken) tokens.push_back(std::move(current));
    return tokens;
}

std::vector<ReaperSetupConfig::Action> ReaperSetupConfig::records(std::string_view keyboard,
                                                                  const std::filesystem::path& resource) {
    // The prefix comes from the standardized resource path, so relativeScriptPath can strip an
    // absolute script path under this folder.
    const std::string scriptsPrefix = (standardizedPath(resource) / "Scripts").string();
    std::vector<Action> actions;
    std::vector<std::string> lines = Lines::split(keyboard);
    for (std::size_t index = 0; index < lines.size(); ++index) {
        std::vector<Token> tokens = tokenize(lines[index]);
        // Only lines of exactly six tokens shaped like actionLine's output count: SCR 4 0, an id,
        // a name and the script path. The name token is not checked.
        if (tokens.size() != 6 || tokens[0].text != "SCR" || tokens[1].text != "4" || tokens[2].text != "0") continue;
        std::string_view id = withoutUnderscore(tokens[3].text);
        if (!isScriptCommandID(id)) continue;
        std::string path = relativeScriptPath(tokens[5].text, scriptsPrefix);
        const auto& known = scriptPaths();
        if (std::find(known.begin(), known.end(), path) == known.end()) continue;
        // index is the line's position in Lines::split(keyboard); plan and removal split the same
        // text again to find that line.
        actions.push_back(Action{index, std::string(id), path == canonicalScriptPath});
    }
    return actions;
}

// For id RSab this gives: SCR 4 0 RSab "Custom: Stagora.lua" "Stagora/Stagora.lua", which records
// reads back as a canonical Action.
std::string ReaperSetupConfig::actionLine(std::string_view commandID) {
    return "SCR 4 0 " + std::string(commandID) + " \"Custom: Stagora.lua\" \"" + std::string(canonicalScriptPath) +
           "\"";
}

// Hashes a random UUID string with SHA-256 and writes the first 20 digest bytes as two hex digits
// each, high nibble first: a byte 0x3f becomes "3f".
std::string ReaperSetupConfig::newActionCommandID() {
    SHA256::Digest digest;
    {
        SHA256 hash;
        hash.update(UUID::random().uuidString());
        digest = hash.finish();
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string id = "RS";
    for (std::size_t i = 0; i < 20; ++i) {
        id += hex[digest[i] >> 4];
        id += hex[digest[i] & 0xF];
    }
    return id;
}

std::string ReaperSetupConfig::toolbarInstruction() {
    return localized(
        "В REAPER откройте Actions → Show action list, выберите Stagora.lua. Затем правой кнопкой по основной "
        "панели → Customize toolbar → Add, выберите Action и сохраните панель.",
        "In REAPER, open Actions → Show action list and select Stagora.lua. Then right-click the main toolbar → "
        "Customize toolbar → Add, choose the Action and save the toolbar.");
}

ReaperSetupConfigPlan ReaperSetupConfig::plan(std::string_view keyboard, const std::optional<std::string>& menu,
                                              const std::filesystem::path& resource,
                                              std::optional<ReaperToolbar> toolbar) {
    // The fresh id is used only when the keyboard has none of the system's Actions; the
    // five-argument form takes the id as a parameter and so gives the same plan for the same
    // inputs.
    return plan(keyboard, menu, resource, toolbar, newActionCommandID());
}

ReaperSetupConfigPlan ReaperSetupConfig::plan(std::string_view keyboard, const std::optional<std::string>& menu,
                                              const std::filesystem::path& resource,
                                              std::optional<ReaperToolbar> toolbar, const std::string& newCommandID) {
    const std::vector<Action> actions = records(keyboard, resource);
    const auto referenced = commandIDs(menu.value_or(""));
    auto pick = [&](auto&& accept) -> const Action* {
        for (const auto& action : actions) {
            if (accept(action)) return &action;
        }
        return nullptr;
    };
    // The kept Action is chosen in this order: canonical and on a menu, then any on a menu, then
    // canonical, then the first in line order. Example: a legacy RS1 used by a menu item and a
    // canonical RS2 used by none gives RS1, so the existing menu item keeps working.
    const Action* kept = pick([&](const Action& a) { return a.canonical && referenced.count(a.commandID); });
    if (!kept) kept = pick([&](const Action& a) { return referenced.count(a.commandID) > 0; });
    if (!kept) kept = pick([](const Action& a) { return a.canonical; });
    // kept is null exactly when the keyboard has no recognised Action, and then systemIDs stays
    // empty too.
    if (!kept && !actions.empty()) kept = &actions.front();

    ReaperSetupConfigPlan result;
    result.commandID = kept ? kept->commandID : newCommandID;
    std::set<std::string, std::less<>> systemIDs;
    for (const auto& action : actions) systemIDs.insert(action.commandID);

    // Keyboard: one Action stays. Key bindings of the dropped duplicates move to it, so
    // that no shortcut of the user goes dead.
    std::vector<std::string> lines = Lines::split(keyboard);
    std::vector<std::string> planned;
    planned.reserve(lines.size() + 1);
    std::size_t next = 0;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        std::string& line = lines[index];
        // records are in line order, so one cursor over them pairs each Action with its line;
        // every Action line other than the kept one is dropped here.
        if (next < actions.size() && actions[next].index == index) {
            const Action& action = actions[next++];
            if (&action != kept) continue;
            if (action.canonical) {
                planned.push_back(std::move(line));
            } else {
                // A kept legacy Action is rewritten to the canonical line under its own id, with
                // the line's own ending, so bindings and menu items using that id now run the
                // canonical script.
                planned.push_back(actionLine(action.commandID) + std::string(Lines::ownEnding(line)));
            }
            continue;
        }
        if (kept) {
            std::vector<Token> tokens = tokenize(line);
            // "KEY <modifiers> <key> <command> <section>" binds a shortcut; "ACT <flags>
            // <section> "<id>" "<name>" <command>..." is a custom action running its steps.
            if (tokens.size() >= 4 && tokens[0].text == "KEY") {
                // In a KEY line only the token at index 3 is repointed; in an ACT line every token
                // from index 5 to the end is.
                repoint(line, tokens, 3, 4, kept->commandID, systemIDs);
            } else if (tokens.size() >= 6 && tokens[0].text == "ACT") {
                repoint(line, tokens, 5, tokens.size(), kept->commandID, systemIDs);
            }
        }
        planned.push_back(std::move(line));
    }
    result.keyboard = Lines::join(planned);
    // With no Action to keep, a new one is appended, and a text that does not end with a newline
    // gets one first. Example: "KEY 1 2 3 0" becomes that line, the ending, the new Action line
    // and the ending again.
    if (!kept) {
        const std::string ending(Lines::addedLineEnding(keyboard));
        if (!result.keyboard.empty() && !result.keyboard.ends_with('\n')) result.keyboard += ending;
        result.keyboard += actionLine(newCommandID) + ending;
    }

    std::optional<std::string> repointed;
    if (menu) {
        std::vector<std::string> menuLines = Lines::split(*menu);
        for (auto& line : menuLines) {
            auto item = Lines::menuItem(line);
            // Every menu item that runs another of the system's Actions is rewritten to the kept
            // id, so all the system's items point at one Action.
            if (item && item->commandID != result.commandID && systemIDs.count(item->commandID)) {
                line = rewrittenItem(line, *item, result.commandID);
            }
        }
        repointed = Lines::join(menuLines);
    }

    bool present;
    // With a toolbar given, the id must already sit on that toolbar; without one, an item anywhere
    // in the menu text counts.
    if (toolbar) {
        auto found = ReaperToolbarConfig::locations(repointed, result.commandID);
        present = std::find(found.begin(), found.end(), *toolbar) != found.end();
    } else {
        present = commandIDs(repointed.value_or("")).count(result.commandID) > 0;
    }
    result.menu = repointed;
    result.toolbar = ReaperSetupState::ready();
    if (!present) {
        // A missing button is added to the given toolbar, or to the main one. If add gives
        // nothing, the repointed menu stays and the toolbar state carries the manual instruction
        // instead.
        if (auto added = ReaperToolbarConfig::add(repointed, toolbar.value_or(ReaperToolbar::main()), result.commandID)) {
            result.menu = std::move(added);
        } else {
            result.toolbar = ReaperSetupState::manual(toolbarInstruction());
        }
    }
    return result;
}

// Only canonical Actions count here, unlike in plan: the first one a menu item references wins,
// else the first canonical in line order, else nothing, even when legacy Actions exist.
std::optional<std::string> ReaperSetupConfig::installedCommandID(std::string_view keyboard,
                                                                 const std::optional<std::string>& menu,
                                                                 const std::filesystem::path& resource) {
    const auto referenced = commandIDs(menu.value_or(""));
    std::optional<std::string> first;
    for (const auto& action : records(keyboard, resource)) {
        if (!action.canonical) continue;
        if (referenced.count(action.commandID)) return action.commandID;
        if (!first) first = action.commandID;
    }
    return first;
}

std::optional<std::int64_t> ReaperSetupConfig::slot(std::string_view line, std::string_view prefix) {
    // The blanks the item pattern skips: an item it finds always has its number here.
    return Lines::numberedKey(line, prefix);
}

std::pair<std::string, std::optional<std::string>> ReaperSetupConfig::removal(std::string_view keyboard,
                                                                              const std::optional<std::string>& menu,
                                                                              const std::filesystem::path& resource) {
    // Every recognised Action line, canonical or legacy, leaves the keyboard text; all other lines
    // pass through in their order.
    const std::vector<Action> actions = records(keyboard, resource);
    std::vector<std::string> lines = Lines::split(keyboard);
    std::vector<std::string> kept;
    std::size_t next = 0;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (next < actions.size() && actions[next].index == index) {
            ++next;
            continue;
        }
        kept.push_back(std::move(lines[index]));
    }
    std::pair<std::string, std::optional<std::string>> result{Lines::join(kept), menu};
    // Without menu text, or with no Action removed, the menu is returned as given.
    if (!menu || actions.empty()) return result;

    std::set<std::string, std::less<>> ids;
    for (const auto& action : actions) ids.insert(action.commandID);

    // Items are numbered per section; a section that lost items is renumbered from 0 up
    // without gaps, its icons moving with their items.
    std::vector<std::vector<std::string>> runs(1);
    for (auto& line : Lines::split(*menu)) {
        if (Lines::trimWhiteSpace(line).starts_with("[")) runs.emplace_back();
        runs.back().push_back(std::move(line));
    }
    std::vector<std::string> out;
    for (auto& run : runs) {
        std::vector<std::int64_t> removed;
        for (const auto& line : run) {
            auto item = Lines::menuItem(line);
            if (!item || !ids.count(item->commandID)) continue;
            // Only item numbers are collected; icon lines are dropped later because they share a
            // removed item's number.
            if (auto number = slot(line, "item_")) removed.push_back(*number);
        }
        if (removed.empty()) {
            for (auto& line : run) out.push_back(std::move(line));
            continue;
        }
        std::sort(removed.begin(), removed.end());
        // Duplicates are merged so that a number is subtracted once: with removed {2, 2}, item_5
        // becomes item_4, not item_3.
        removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
        for (auto& line : run) {
            auto number = slot(line, "item_");
            if (!number) number = slot(line, "icon_");
            // A line with neither an item_ nor an icon_ number, such as a section header, stays
            // unchanged.
            if (!number) {
                out.push_back(std::move(line));
                continue;
            }
            if (std::binary_search(removed.begin(), removed.end(), *number)) continue;
            // Each remaining number drops by the count of removed numbers below it: with removed
            // {1, 3}, item_0 stays 0, item_2 becomes 1, item_4 becomes 2, and icon_3 goes with its
            // item.
            auto below = std::lower_bound(removed.begin(), removed.end(), *number) - removed.begin();
            std::string_view prefix = Lines::trimWhiteSpace(line).starts_with("item_") ? "item_" : "icon_";
            // The line is rebuilt from the key name, the new number and everything from "=" on.
            out.push_back(std::string(prefix) + std::to_string(*number - below) + line.substr(line.find('=')));
        }
    }
    result.second = Lines::join(out);
    return result;
}

}  // namespace stagora
