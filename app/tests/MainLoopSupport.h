#pragma once

// Test helpers for main-thread code: turning the GLib main loop until something holds, a latch
// that main tasks wait on, and screenshots of a window saved as PNG.

#include <chrono>
#include <coroutine>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include "Stores/MainTask.h"

namespace stagora::testing {

// The base of a test suite that builds widgets outside a Gtk::Application: the display is opened
// and gtkmm's wrappers are registered once for the suite.
struct GtkTestSuite : ::testing::Test {
    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check()) << "no display";
        Gtk::init_gtkmm_internals();
    }
};

// Turns the default main context until `done()` holds or `limit` passes; true when it held.
inline bool runMainUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(1000);
    }
    return true;
}

// Turns the main context for a while, handling whatever is queued.
inline void turnMain(std::chrono::milliseconds duration = std::chrono::milliseconds(50)) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(500);
    }
}

// Main tasks wait on it until it is opened.
class Latch {
public:
    bool isOpen() const { return open_; }
    void open() {
        open_ = true;
        auto waiting = std::move(waiters_);
        for (auto handle : waiting) postToMain([handle] { handle.resume(); });
    }
    auto operator co_await() {
        struct Awaiter {
            Latch& latch;
            bool await_ready() const noexcept { return latch.open_; }
            void await_suspend(std::coroutine_handle<> handle) { latch.waiters_.push_back(handle); }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }

private:
    bool open_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
};

// Saves what `widget` shows as build/screenshots/<name>.png, so that a person can look at every
// state without running the program. True when the file was written.
inline bool saveScreenshot(Gtk::Widget& widget, const std::string& name) {
    // A loaded machine may take a while to map the window; a mapped one returns at once.
    runMainUntil([&] { return widget.get_mapped() && widget.get_width() > 0; }, std::chrono::seconds(30));
    turnMain(std::chrono::milliseconds(100));
    auto* native = gtk_widget_get_native(widget.gobj());
    if (!native) return false;
    auto* renderer = gtk_native_get_renderer(native);
    if (!renderer) return false;
    GdkPaintable* paintable = gtk_widget_paintable_new(widget.gobj());
    const int width = widget.get_width();
    const int height = widget.get_height();
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    bool saved = false;
    if (node) {
        graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
        GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
        std::filesystem::create_directories(STAGORA_SCREENSHOT_DIR);
        auto file = std::filesystem::path(STAGORA_SCREENSHOT_DIR) / (name + ".png");
        saved = gdk_texture_save_to_png(texture, file.c_str());
        g_object_unref(texture);
        gsk_render_node_unref(node);
    }
    g_object_unref(paintable);
    return saved;
}

}  // namespace stagora::testing
