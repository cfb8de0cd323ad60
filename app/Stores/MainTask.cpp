#include "Stores/MainTask.h"

namespace stagora {

namespace {

gboolean runOnce(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    return G_SOURCE_REMOVE;
}

void destroyWork(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void invokeOnMain(std::function<void()> work) {
    // g_main_context_invoke would run the work on a calling pool thread that manages to acquire
    // the default context while the main thread is between iterations (tests turn the loop by
    // hand): only the context's owner runs it at once, every other thread queues it.
    if (g_main_context_is_owner(g_main_context_default())) {
        work();
        return;
    }
    postToMain(std::move(work));
}

void postToMain(std::function<void()> work) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runOnce, new std::function<void()>(std::move(work)), destroyWork);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

}  // namespace stagora
