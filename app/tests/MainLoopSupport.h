#pragma once

// Test helpers for main-thread code: turning the GLib main loop until something holds, a latch
// that main tasks wait on, a gate they can be cancelled out of, and screenshots of a window saved
// as PNG.

#include <array>
#include <chrono>
#include <coroutine>
#include <filesystem>
#include <functional>
#include <memory>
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

// A wait that main tasks can be cancelled out of: the waiter ends with CancellationError when
// its task is cancelled before the gate opens, as a download does when it is paused.
class CancellableGate {
    struct Waiter {
        std::coroutine_handle<> handle;
        bool finished = false;
        bool cancelled = false;
    };

public:
    bool isOpen() const { return open_; }
    void open() {
        open_ = true;
        auto waiting = std::move(waiters_);
        for (auto& waiter : waiting) {
            if (waiter->finished) continue;
            waiter->finished = true;
            auto handle = waiter->handle;
            postToMain([handle] { handle.resume(); });
        }
    }
    struct Awaiter {
        CancellableGate& gate;
        std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
        bool await_ready() const noexcept { return gate.open_; }
        template <class P>
        void await_suspend(std::coroutine_handle<P> handle) {
            waiter->handle = handle;
            gate.waiters_.push_back(waiter);
            if (auto state = main_task_detail::stateOf(handle)) {
                auto shared = waiter;
                state->cancelHook = [shared] {
                    if (shared->finished) return;
                    shared->finished = true;
                    shared->cancelled = true;
                    auto resumed = shared->handle;
                    postToMain([resumed] { resumed.resume(); });
                };
            }
        }
        void await_resume() const {
            if (waiter->cancelled) throw CancellationError();
        }
    };
    Awaiter operator co_await() { return Awaiter{*this}; }

private:
    bool open_ = false;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Saves what `widget` shows as build/screenshots/<name>.png, so that a person can look at every
// state without running the program. True when the file was written.
inline bool saveScreenshot(Gtk::Widget& widget, const std::string& name) {
    // A loaded machine may take a while to map the window; a mapped one returns at once.
    runMainUntil([&] { return widget.get_mapped() && widget.get_width() > 0; }, std::chrono::seconds(30));
    turnMain(std::chrono::milliseconds(100));
    // A window that was just resized may have nothing to draw until its next frame: try again
    // a few frames later before calling it a failure.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (attempt > 0) turnMain(std::chrono::milliseconds(100));
        auto* native = gtk_widget_get_native(widget.gobj());
        if (!native) continue;
        auto* renderer = gtk_native_get_renderer(native);
        if (!renderer) continue;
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
        if (saved) return true;
    }
    return false;
}

// What `widget` draws, as the colours of its pixels; empty when it cannot be drawn.
struct Pixels {
    int width = 0;
    int height = 0;
    // Red, green, blue and alpha of each pixel, row by row.
    std::vector<std::array<guint8, 4>> colours;
};
inline Pixels renderPixels(Gtk::Widget& widget) {
    Pixels pixels;
    runMainUntil([&] { return widget.get_mapped() && widget.get_width() > 0; }, std::chrono::seconds(30));
    turnMain(std::chrono::milliseconds(100));
    auto* native = gtk_widget_get_native(widget.gobj());
    if (!native || !gtk_native_get_renderer(native)) return pixels;
    GdkPaintable* paintable = gtk_widget_paintable_new(widget.gobj());
    const int width = widget.get_width();
    const int height = widget.get_height();
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    if (GskRenderNode* node = gtk_snapshot_free_to_node(snapshot)) {
        graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
        GdkTexture* texture = gsk_renderer_render_texture(gtk_native_get_renderer(native), node, &bounds);
        pixels.width = gdk_texture_get_width(texture);
        pixels.height = gdk_texture_get_height(texture);
        std::vector<guint8> data(static_cast<std::size_t>(pixels.width) * pixels.height * 4);
        // Blue, green, red, alpha in memory on this little-endian machine.
        gdk_texture_download(texture, data.data(), static_cast<gsize>(pixels.width) * 4);
        for (std::size_t at = 0; at + 3 < data.size(); at += 4) {
            pixels.colours.push_back({data[at + 2], data[at + 1], data[at], data[at + 3]});
        }
        g_object_unref(texture);
        gsk_render_node_unref(node);
    }
    g_object_unref(paintable);
    return pixels;
}

}  // namespace stagora::testing
