// Names of the pixel formats.
#include "bitmap/PixelFormat.h"

namespace vlm {

// Maps a format code to a string literal, so the caller gets text that lasts and must not be
// freed.
const char* PixelFormatName(uint32_t pixelFormat) {
    switch (pixelFormat) {
        case PixelFormat24bppRGB: return "24bppRGB";
        case PixelFormat32bppARGB: return "32bppARGB";
        case PixelFormat16bppGrayScale: return "16bppGrayScale";
        case PixelFormat32bppCMYK: return "32bppCMYK";
        default: return "unknown";
    }
}

}  // namespace vlm
