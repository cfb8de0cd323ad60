#pragma once

#include <filesystem>

namespace stagora {

// The user's Trash (the freedesktop.org one, through GIO): removed user-visible items go there
// rather than being deleted.
class Trash {
public:
    Trash() = delete;

    // Moves the item to the Trash that serves its file system: the home Trash for the home's own
    // file system, else that file system's shared or per-user Trash folder. Throws TrashError
    // when it cannot; the item then stays where it was, for nothing is ever deleted in place of
    // a move.
    static void move(const std::filesystem::path& item);
};

}  // namespace stagora
