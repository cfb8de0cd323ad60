#pragma once

#include <string>

namespace stagora {

// The state of one item of a REAPER setup. The three text cases carry their text.
class ReaperSetupState {
public:
    enum class Case { manual, deferred, failed, missing, ready };

    // The system does not do this step; the text tells the user what to do in REAPER.
    static ReaperSetupState manual(std::string instruction) { return {Case::manual, std::move(instruction)}; }
    // Not done because REAPER is running.
    static ReaperSetupState deferred(std::string message) { return {Case::deferred, std::move(message)}; }
    static ReaperSetupState failed(std::string message) { return {Case::failed, std::move(message)}; }
    static ReaperSetupState missing() { return {Case::missing, {}}; }
    static ReaperSetupState ready() { return {Case::ready, {}}; }

    Case kind() const { return case_; }
    // The instruction or message; empty for missing and ready.
    const std::string& text() const { return text_; }

    friend bool operator==(const ReaperSetupState&, const ReaperSetupState&) = default;

private:
    ReaperSetupState(Case kind, std::string text) : case_(kind), text_(std::move(text)) {}
    Case case_;
    std::string text_;
};

}  // namespace stagora
