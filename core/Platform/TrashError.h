#pragma once

#include <filesystem>
#include <string>

#include "Support/Error.h"

namespace stagora {

// Why an item could not go to the Trash. Whatever the case, the item stays where it was: the
// Trash never deletes in place of moving.
class TrashError final : public Error {
public:
    enum class Case {
        // The file system that holds the item has no Trash (a memory-backed or system mount).
        unavailable,
        // The Trash refused for another reason; `detail` carries its own description.
        failed,
    };

    TrashError(Case value, std::filesystem::path item, std::string detail = {})
        : case_(value), item_(std::move(item)), detail_(std::move(detail)) {}

    Case value() const { return case_; }
    const std::filesystem::path& item() const { return item_; }
    std::string message() const override;
    std::string reasonCode() const override;
    std::string typeName() const override { return "TrashError"; }

private:
    Case case_;
    std::filesystem::path item_;
    std::string detail_;
};

}  // namespace stagora
