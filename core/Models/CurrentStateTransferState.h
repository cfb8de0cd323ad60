#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace stagora {

// The outcome for one transferred document. Texts are English only.
class CurrentStateTransferState {
public:
    enum class Kind : std::uint8_t { rejected, failed, copied, destinationExists, sourceMissing };

    // A validation rule refused the document; the text says which.
    static CurrentStateTransferState rejected(std::string text) { return {Kind::rejected, std::move(text)}; }
    // A file operation failed.
    static CurrentStateTransferState failed(std::string text) { return {Kind::failed, std::move(text)}; }
    static CurrentStateTransferState copied() { return {Kind::copied, {}}; }
    // Left alone because the destination already has it.
    static CurrentStateTransferState destinationExists() { return {Kind::destinationExists, {}}; }
    static CurrentStateTransferState sourceMissing() { return {Kind::sourceMissing, {}}; }

    Kind kind() const { return kind_; }
    // The text of a rejection or failure; empty otherwise.
    const std::string& text() const { return text_; }

    friend bool operator==(const CurrentStateTransferState&, const CurrentStateTransferState&) = default;

private:
    CurrentStateTransferState(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

}  // namespace stagora
