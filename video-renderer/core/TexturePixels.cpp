#include "TexturePixels.h"

#include <cstring>
#include <dlfcn.h>

#include <gtk/gtk.h>

namespace stagora {

namespace {

// How a texture made in memory lays out its pixels, kept on the texture itself.
struct MemoryLayout {
    GBytes* bytes;
    GdkMemoryFormat format;
    gsize stride;
    int width;
    int height;
};

GQuark layoutQuark() {
    static const GQuark quark = g_quark_from_static_string("stagora-texture-memory-layout");
    return quark;
}

void freeLayout(gpointer data) {
    auto* layout = static_cast<MemoryLayout*>(data);
    g_bytes_unref(layout->bytes);
    delete layout;
}

const MemoryLayout* layoutOf(GdkTexture* texture) {
    return static_cast<const MemoryLayout*>(g_object_get_qdata(G_OBJECT(texture), layoutQuark()));
}

// The value the toolkit's float conversion gives: round(colour × alpha / 255).
inline std::uint8_t premultiplied(unsigned colour, unsigned alpha) {
    return static_cast<std::uint8_t>((colour * alpha * 2 + 255) / 510);
}

// Notes the layout on a texture just made in memory, when copy() can read it as it is.
void noteLayout(GdkTexture* texture, int width, int height, GdkMemoryFormat format, GBytes* bytes, gsize stride) {
    const bool known = format == GDK_MEMORY_B8G8R8A8_PREMULTIPLIED || format == GDK_MEMORY_B8G8R8A8;
    if (!known || !bytes || width <= 0 || height <= 0 || stride < static_cast<gsize>(width) * 4 ||
        g_bytes_get_size(bytes) < stride * static_cast<gsize>(height - 1) + static_cast<gsize>(width) * 4)
        return;
    auto* layout = new MemoryLayout{g_bytes_ref(bytes), format, stride, width, height};
    g_object_set_qdata_full(G_OBJECT(texture), layoutQuark(), layout, freeLayout);
}

void premultiplyRow(std::uint8_t* row, int width) {
    for (int x = 0; x < width; ++x, row += 4) {
        const unsigned alpha = row[3];
        if (alpha == 255) continue;
        row[0] = premultiplied(row[0], alpha);
        row[1] = premultiplied(row[1], alpha);
        row[2] = premultiplied(row[2], alpha);
    }
}

}  // namespace

void TexturePixels::copy(GdkTexture* texture, std::uint8_t* destination, std::size_t stride) {
    const MemoryLayout* layout = layoutOf(texture);
    if (!layout) {
        gdk_texture_download(texture, destination, stride);
        return;
    }
    const auto* source = static_cast<const std::uint8_t*>(g_bytes_get_data(layout->bytes, nullptr));
    const std::size_t rowBytes = static_cast<std::size_t>(layout->width) * 4;
    for (int y = 0; y < layout->height; ++y) {
        std::uint8_t* row = destination + y * stride;
        std::memcpy(row, source + y * layout->stride, rowBytes);
        if (layout->format == GDK_MEMORY_B8G8R8A8) premultiplyRow(row, layout->width);
    }
}

bool TexturePixels::readsDirectly(GdkTexture* texture) { return layoutOf(texture) != nullptr; }

}  // namespace stagora

// Every texture made in memory in this process passes through here: the web
// engine's snapshots and the toolkit's own. The toolkit's function makes the
// texture; the layouts that TexturePixels copies without conversion are noted
// on it. The engine's library and the toolkit are found after this program in
// the symbol lookup order, so its calls come here first.
extern "C" GdkTexture* gdk_memory_texture_new(int width, int height, GdkMemoryFormat format, GBytes* bytes,
                                              gsize stride) {
    using Make = GdkTexture* (*)(int, int, GdkMemoryFormat, GBytes*, gsize);
    static const Make make = reinterpret_cast<Make>(dlsym(RTLD_NEXT, "gdk_memory_texture_new"));
    if (!make) return nullptr;
    GdkTexture* texture = make(width, height, format, bytes, stride);
    if (texture) stagora::noteLayout(texture, width, height, format, bytes, stride);
    return texture;
}
