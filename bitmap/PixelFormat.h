// Pixel format codes of every bitmap and pyramid level, and the row stride rule.
#pragma once

#include <cstdint>

#include "VlmGDAL.h"

namespace vlm {

inline constexpr uint32_t PixelFormat24bppRGB = VLM_PIXELFORMAT_24BPP_RGB;
inline constexpr uint32_t PixelFormat32bppARGB = VLM_PIXELFORMAT_32BPP_ARGB;
inline constexpr uint32_t PixelFormat16bppGrayScale = VLM_PIXELFORMAT_16BPP_GRAYSCALE;
inline constexpr uint32_t PixelFormat32bppCMYK = VLM_PIXELFORMAT_32BPP_CMYK;

// Largest pixel buffer the library hands out: buffers are described with a
// signed 32-bit stride and sized in 32-bit quantities by the host.
inline constexpr uint64_t kMaxBufferBytes = (uint64_t{1} << 31) - 1;

// 24 for RGB, 16 for gray, 32 for every other code.
constexpr uint32_t BitsPerPixel(uint32_t pixelFormat) {
    return pixelFormat == PixelFormat24bppRGB         ? 24u
           : pixelFormat == PixelFormat16bppGrayScale ? 16u
                                                      : 32u;
}

constexpr uint32_t BytesPerPixel(uint32_t pixelFormat) { return BitsPerPixel(pixelFormat) / 8; }

// Bytes per row, padded to whole 32-bit words: ((width * bits + 31) / 32) * 4,
// worked out in 64 bits so that no width wraps.
constexpr uint64_t RowStride(uint32_t pixelFormat, uint32_t width) {
    return (uint64_t{width} * BitsPerPixel(pixelFormat) + 31) / 32 * 4;
}

// A short name for display ("24bppRGB", ...), or "unknown".
const char* PixelFormatName(uint32_t pixelFormat);

}  // namespace vlm
