#pragma once

#include <cstddef>
#include <cstdint>

typedef struct _GdkTexture GdkTexture;

namespace stagora {

// Reads a texture's pixels as premultiplied B, G, R, A bytes, GTK's default
// memory layout, with the same values the toolkit's own download gives.
//
// The toolkit of this platform converts every pixel through floating point
// whenever a texture's layout is not the default one, and the web engine hands
// its snapshots over in straight-alpha B, G, R, A: that conversion cost more than
// the encoding of a frame. For textures made in memory, this process records the
// layout they were made with, so their bytes are copied as they are (opaque
// pixels, nearly all of a page, are the same in both layouts) and only
// translucent pixels are multiplied by their alpha. Any other texture is
// downloaded through the toolkit.
class TexturePixels {
public:
    // Fills width × height pixels at destination, rows stride bytes apart, with
    // the texture's pixels. Safe on any thread while the caller holds the texture.
    static void copy(GdkTexture* texture, std::uint8_t* destination, std::size_t stride);
    // Whether the texture's memory layout is known, so copy() needs no conversion through the toolkit.
    static bool readsDirectly(GdkTexture* texture);
};

}  // namespace stagora
