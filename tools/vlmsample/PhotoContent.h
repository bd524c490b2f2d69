// Photo-like sample content, shared by vlmsample and the benchmarks that make
// their own images: rows from a seed, and a dataset filled with them.
#pragma once

#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace vlmsample {

// Photo-like content. Every pixel is a pure function of (x, y, seed), so rows
// can be made on several threads and the file is the same for any count.
// Luminance is value noise: broad shading over octaves from 4096 down to 128
// pixels with amplitude falling as the cell size, region edges (a steep curve
// of a mid-scale noise), fine texture (octaves of 64 down to 2 pixels) in some
// regions only, and per-pixel grain; chroma is smoother, as in real pictures.
// The constants are tuned so that, on 20,000 x 15,000 pixels, JPEG at quality
// 75 gives about 13.6 : 1 and DEFLATE with the horizontal predictor about 1.5 : 1.
class PhotoContent {
public:
    PhotoContent(int width, int bands, uint32_t seed) : width_(width), bands_(bands), seed_(seed) {}

    // Writes `rows` rows from row `y0` into `out` (pixel-interleaved, width * bands a row).
    void Rows(int y0, int rows, uint8_t* out) const {
        std::vector<float> shade(width_), texture(width_), mask(width_), edge(width_), cb(width_),
            cr(width_), lattice;
        for (int r = 0; r < rows; ++r) {
            const int y = y0 + r;
            for (std::vector<float>* v : {&shade, &texture, &mask, &edge, &cb, &cr})
                std::fill(v->begin(), v->end(), 0.0f);
            for (int shift = 12; shift >= 1; --shift) {
                const float cell = static_cast<float>(1 << shift);
                if (shift >= 7) AddOctave(shade, lattice, y, shift, 0, cell / 4096.0f);
                if (shift <= 6) AddOctave(texture, lattice, y, shift, 1, 1.0f);
                if (shift >= 8 && shift <= 10)
                    AddOctave(mask, lattice, y, shift, 2, cell / 1024.0f);
                if (shift >= 5 && shift <= 9) AddOctave(edge, lattice, y, shift, 3, cell / 512.0f);
                if (shift >= 6) {
                    AddOctave(cb, lattice, y, shift, 4, cell / 4096.0f);
                    AddOctave(cr, lattice, y, shift, 5, cell / 4096.0f);
                }
            }
            uint8_t* p = out + static_cast<size_t>(r) * width_ * bands_;
            for (int x = 0; x < width_; ++x, p += bands_) {
                // Objects: a steep step of a mid-scale field gives sharp,
                // curved boundaries at several sizes; texture (foliage,
                // fabric) covers only some regions, as in a real scene.
                const float object = std::tanh(edge[x] * 40.0f);
                const float busy = std::min(1.0f, std::max(0.15f, 0.6f + 1.5f * mask[x]));
                // A film-like response curve instead of clipping, so highlights
                // and shadows keep their detail.
                const float scene =
                    60.0f * (0.8f * shade[x] + 0.3f * object) + 72.0f * busy * texture[x];
                const float luma = 124.0f + 112.0f * std::tanh(scene / 112.0f);
                const float u = 30.0f * cb[x] + 8.0f * object, v = 26.0f * cr[x];
                const float rgb[3] = {luma + 1.402f * v, luma - 0.344f * u - 0.714f * v,
                                      luma + 1.772f * u};
                for (int c = 0; c < std::min(bands_, 3); ++c)
                    p[c] = Clamp(rgb[c] + Grain(x, y, c));
                if (bands_ == 4) p[3] = Clamp(235.0f + 40.0f * shade[x]);
            }
        }
    }

private:
    static uint8_t Clamp(float v) {
        return static_cast<uint8_t>(std::lround(std::min(255.0f, std::max(0.0f, v))));
    }

    uint32_t Hash(uint32_t a, uint32_t b, uint32_t c) const {
        uint32_t h = seed_ * 0x9E3779B9u ^ a * 0x85EBCA6Bu ^ b * 0xC2B2AE35u ^ c * 0x27D4EB2Fu;
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        h ^= h >> 12;
        h *= 0x297A2D39u;
        h ^= h >> 15;
        return h;
    }
    // Uniform in [-1, 1).
    float Lattice(uint32_t ix, uint32_t iy, uint32_t layer) const {
        return static_cast<float>(Hash(ix, iy, layer) >> 8) * (2.0f / 16777216.0f) - 1.0f;
    }
    // Roughly Gaussian, standard deviation about one level.
    float Grain(int x, int y, int c) const {
        const uint32_t h = Hash(static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                                1000u + static_cast<uint32_t>(c));
        const float sum = static_cast<float>((h & 0xFF) + ((h >> 8) & 0xFF) + ((h >> 16) & 0xFF)) -
                          382.5f;
        return sum * (1.0f / 128.0f);
    }
    static float Smooth(float t) { return t * t * (3.0f - 2.0f * t); }

    // Adds value noise of cells 2^shift pixels wide to `acc` for row y.
    void AddOctave(std::vector<float>& acc, std::vector<float>& lattice, int y, int shift,
                   int channel, float amplitude) const {
        const int cell = 1 << shift;
        const uint32_t layer = static_cast<uint32_t>(channel * 16 + shift);
        const uint32_t iy = static_cast<uint32_t>(y >> shift);
        const float ty = Smooth(static_cast<float>(y & (cell - 1)) / static_cast<float>(cell));
        const int points = (width_ >> shift) + 2;
        lattice.resize(static_cast<size_t>(points));
        for (int i = 0; i < points; ++i) {
            const float a = Lattice(static_cast<uint32_t>(i), iy, layer);
            const float b = Lattice(static_cast<uint32_t>(i), iy + 1, layer);
            lattice[static_cast<size_t>(i)] = (a + (b - a) * ty) * amplitude;
        }
        const float inv = 1.0f / static_cast<float>(cell);
        for (int x = 0; x < width_; ++x) {
            const int i = x >> shift;
            const float tx = Smooth(static_cast<float>(x & (cell - 1)) * inv);
            const float a = lattice[static_cast<size_t>(i)];
            const float b = lattice[static_cast<size_t>(i) + 1];
            acc[static_cast<size_t>(x)] += a + (b - a) * tx;
        }
    }

    int width_;
    int bands_;
    uint32_t seed_;
};

// Fills every band of `ds` (width x height, `bands` Byte bands) with the
// content of `seed`, in chunks of 256 rows (one row of default tiles, so a
// compressed tile is written once), each chunk made on up to 8 threads.
// False when a write fails.
inline bool WritePhotoRows(GDALDataset* ds, int width, int height, int bands, uint32_t seed) {
    const PhotoContent content(width, bands, seed);
    const int chunkRows = 256;
    const size_t rowBytes = static_cast<size_t>(width) * bands;
    std::vector<uint8_t> chunk(rowBytes * chunkRows);
    const int workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    for (int y0 = 0; y0 < height; y0 += chunkRows) {
        const int rows = std::min(chunkRows, height - y0);
        const int share = (rows + workers - 1) / workers;
        std::vector<std::thread> threads;
        for (int first = 0; first < rows; first += share) {
            const int count = std::min(share, rows - first);
            threads.emplace_back([&, first, count] {
                content.Rows(y0 + first, count, chunk.data() + rowBytes * first);
            });
        }
        for (std::thread& t : threads) t.join();
        if (ds->RasterIO(GF_Write, 0, y0, width, rows, chunk.data(), width, rows, GDT_Byte, bands,
                         nullptr, bands, static_cast<GSpacing>(rowBytes), 1) != CE_None)
            return false;
    }
    return true;
}

}  // namespace vlmsample
