#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <vector>

#include "TexturePixels.h"

using stagora::TexturePixels;

namespace {

// A 256 × 256 texture in the given byte layout in which every pair of colour
// value (column) and alpha (row) occurs, rows padded beyond the pixels.
GdkTexture* everyColourAndAlpha(GdkMemoryFormat format, gsize stride) {
    std::vector<std::uint8_t> pixels(stride * 256, 0xee);
    for (int alpha = 0; alpha < 256; ++alpha) {
        for (int colour = 0; colour < 256; ++colour) {
            std::uint8_t* p = pixels.data() + alpha * stride + colour * 4;
            const std::uint8_t c = static_cast<std::uint8_t>(colour);
            // The three colours differ, so that a swapped channel shows.
            p[0] = c;
            p[1] = static_cast<std::uint8_t>(255 - c);
            p[2] = static_cast<std::uint8_t>(c ^ 0x5a);
            p[3] = static_cast<std::uint8_t>(alpha);
            if (format == GDK_MEMORY_B8G8R8A8_PREMULTIPLIED) {
                // Premultiplied colour never exceeds its alpha.
                for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(p[k] * alpha / 255);
            }
        }
    }
    GBytes* bytes = g_bytes_new(pixels.data(), pixels.size());
    GdkTexture* texture = gdk_memory_texture_new(256, 256, format, bytes, stride);
    g_bytes_unref(bytes);
    return texture;
}

}  // namespace

TEST(TexturePixelsTest, GivesTheToolkitsOwnPixelsForEveryColourAndAlpha) {
    struct Case {
        GdkMemoryFormat format;
        gsize stride;
        bool direct;
    };
    const Case cases[] = {
        {GDK_MEMORY_B8G8R8A8, 256 * 4, true},                  // the web engine's snapshots
        {GDK_MEMORY_B8G8R8A8, 256 * 4 + 12, true},             // rows with padding
        {GDK_MEMORY_B8G8R8A8_PREMULTIPLIED, 256 * 4 + 8, true},  // the toolkit's default
        {GDK_MEMORY_R8G8B8A8, 256 * 4, false},                 // left to the toolkit
        {GDK_MEMORY_A8R8G8B8_PREMULTIPLIED, 256 * 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", stride " << c.stride);
        GdkTexture* texture = everyColourAndAlpha(c.format, c.stride);
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(TexturePixels::readsDirectly(texture), c.direct);

        // Both written with a stride of their own, wider than the image's rows.
        const std::size_t stride = 256 * 4 + 16;
        std::vector<std::uint8_t> expected(stride * 256, 0), read(stride * 256, 0);
        gdk_texture_download(texture, expected.data(), stride);
        TexturePixels::copy(texture, read.data(), stride);
        g_object_unref(texture);

        int wrong = 0;
        for (int y = 0; y < 256 && wrong < 5; ++y) {
            for (int x = 0; x < 256 * 4; ++x) {
                std::size_t at = y * stride + x;
                if (read[at] == expected[at]) continue;
                ADD_FAILURE() << "row " << y << " byte " << x << ": " << int(read[at]) << " instead of "
                              << int(expected[at]);
                if (++wrong == 5) break;
            }
        }
    }
}
