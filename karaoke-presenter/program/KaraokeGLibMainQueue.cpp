/*
 * Runs a block once on the default GLib main context after a delay; the timeout source owns the
 * block's heap copy.
 */
#include "KaraokeGLibMainQueue.h"

#include <glib.h>

namespace stagora {

void KaraokeGLibMainQueue::asyncAfter(std::chrono::milliseconds delay, std::function<void()> block) {
    // The destroy notify deletes this copy when the source goes, whether or not it fired.
    auto* work = new std::function<void()>(std::move(block));
    const auto milliseconds = delay.count() < 0 ? 0u : static_cast<guint>(delay.count());
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, milliseconds,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        work, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace stagora
