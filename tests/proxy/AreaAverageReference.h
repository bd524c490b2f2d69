// An exact reference for area averaging, written differently from the
// library's (overlaps on a common integer scale, rounded in integers), and
// the four pixel layouts it is run on; and its alpha-weighted counterpart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "proxy/ProxyTestHelpers.h"

namespace vlmtest {

struct Layout {
    uint32_t format;
    uint32_t channels;
    uint32_t sampleBytes;
    const char* name;
    uint32_t PixelBytes() const { return channels * sampleBytes; }
    uint32_t MaxSample() const { return sampleBytes == 1 ? 255u : 65535u; }
};

inline const Layout kLayouts[] = {
    {vlm::PixelFormat24bppRGB, 3, 1, "RGB24"},
    {vlm::PixelFormat32bppARGB, 4, 1, "ARGB32"},
    {vlm::PixelFormat32bppCMYK, 4, 1, "CMYK32"},
    {vlm::PixelFormat16bppGrayScale, 1, 2, "Gray16"},
};

inline uint32_t GetSample(const Layout& layout, const uint8_t* row, size_t index) {
    if (layout.sampleBytes == 1) return row[index];
    return uint32_t{row[2 * index]} | uint32_t{row[2 * index + 1]} << 8;
}

inline void PutSample(const Layout& layout, uint8_t* row, size_t index, uint32_t value) {
    if (layout.sampleBytes == 1) {
        row[index] = static_cast<uint8_t>(value);
    } else {
        row[2 * index] = static_cast<uint8_t>(value);
        row[2 * index + 1] = static_cast<uint8_t>(value >> 8);
    }
}

// Overlap of [a0, a1) and [b0, b1).
inline uint64_t Overlap(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) {
    const uint64_t lo = a0 > b0 ? a0 : b0;
    const uint64_t hi = a1 < b1 ? a1 : b1;
    return hi > lo ? hi - lo : 0;
}

// The exact area mean: source pixel x spans [x dw, (x + 1) dw) and column j
// spans [j sw, (j + 1) sw) on a common scale (rows alike); the mean of the
// overlap-weighted samples is rounded to nearest with halves up, in integers.
inline std::vector<uint8_t> Reference(const Layout& layout, const std::vector<uint8_t>& source,
                               size_t sourceStride, uint32_t sw, uint32_t sh, uint32_t dw,
                               uint32_t dh, size_t destinationStride) {
    std::vector<uint8_t> out(destinationStride * dh, 0);
    const uint64_t divisor = uint64_t{sw} * sh;
    for (uint32_t k = 0; k < dh; ++k) {
        const uint32_t r0 = static_cast<uint32_t>(uint64_t{k} * sh / dh);
        const uint32_t r1 = static_cast<uint32_t>((uint64_t{k + 1} * sh - 1) / dh);
        for (uint32_t j = 0; j < dw; ++j) {
            const uint32_t x0 = static_cast<uint32_t>(uint64_t{j} * sw / dw);
            const uint32_t x1 = static_cast<uint32_t>((uint64_t{j + 1} * sw - 1) / dw);
            for (uint32_t c = 0; c < layout.channels; ++c) {
                uint64_t total = 0;  // at most 2^32 x 65,535
                for (uint32_t r = r0; r <= r1 && r < sh; ++r) {
                    const uint64_t oy = Overlap(uint64_t{r} * dh, uint64_t{r + 1} * dh,
                                                uint64_t{k} * sh, uint64_t{k + 1} * sh);
                    for (uint32_t x = x0; x <= x1 && x < sw; ++x) {
                        const uint64_t ox = Overlap(uint64_t{x} * dw, uint64_t{x + 1} * dw,
                                                    uint64_t{j} * sw, uint64_t{j + 1} * sw);
                        const uint32_t v = GetSample(layout, source.data() + r * sourceStride,
                                                     size_t{x} * layout.channels + c);
                        total += ox * oy * v;
                    }
                }
                const auto mean = static_cast<uint32_t>((2 * total + divisor) / (2 * divisor));
                PutSample(layout, out.data() + k * destinationStride,
                          size_t{j} * layout.channels + c, mean);
            }
        }
    }
    return out;
}

// The exact weighted means, from the overlap of every source pixel with the
// destination pixel (as Reference): colour = sum(area x alpha x colour) /
// sum(area x alpha), alpha = sum(area x alpha) / (sw x sh), each rounded to
// nearest with halves up; where every covered pixel has alpha 0, the
// colours' plain area mean.
inline std::vector<uint8_t> AlphaReference(const std::vector<uint8_t>& source, size_t sourceStride,
                                    uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                                    size_t destinationStride) {
    std::vector<uint8_t> out(destinationStride * dh, 0);
    const uint64_t area = uint64_t{sw} * sh;
    const auto rounded = [](uint64_t n, uint64_t d) { return (2 * n + d) / (2 * d); };
    for (uint32_t k = 0; k < dh; ++k) {
        for (uint32_t j = 0; j < dw; ++j) {
            uint64_t weighted[3] = {0, 0, 0}, plain[3] = {0, 0, 0}, alpha = 0;
            for (uint32_t r = 0; r < sh; ++r) {
                const uint64_t oy = Overlap(uint64_t{r} * dh, uint64_t{r + 1} * dh,
                                            uint64_t{k} * sh, uint64_t{k + 1} * sh);
                if (oy == 0) continue;
                for (uint32_t x = 0; x < sw; ++x) {
                    const uint64_t ox = Overlap(uint64_t{x} * dw, uint64_t{x + 1} * dw,
                                                uint64_t{j} * sw, uint64_t{j + 1} * sw);
                    if (ox == 0) continue;
                    const uint8_t* px = source.data() + r * sourceStride + size_t{x} * 4;
                    for (int c = 0; c < 3; ++c) {
                        weighted[c] += ox * oy * px[3] * px[c];
                        plain[c] += ox * oy * px[c];
                    }
                    alpha += ox * oy * px[3];
                }
            }
            uint8_t* o = out.data() + k * destinationStride + size_t{j} * 4;
            for (int c = 0; c < 3; ++c)
                o[c] = static_cast<uint8_t>(alpha != 0 ? rounded(weighted[c], alpha)
                                                       : rounded(plain[c], area));
            o[3] = static_cast<uint8_t>(rounded(alpha, area));
        }
    }
    return out;
}

// Random ARGB pixels of which about a third are fully transparent and a
// third fully opaque.
inline std::vector<uint8_t> RandomArgb(size_t stride, uint32_t width, uint32_t height, uint32_t seed) {
    std::vector<uint8_t> bytes = vlmtest::RandomBytes(stride * height, seed);
    for (uint32_t r = 0; r < height; ++r) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t& a = bytes[r * stride + size_t{x} * 4 + 3];
            a = a % 3 == 0 ? 0 : a % 3 == 1 ? 255 : a;
        }
    }
    return bytes;
}

}  // namespace vlmtest
