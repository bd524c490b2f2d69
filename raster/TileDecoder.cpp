// Placing decoded tiles into rows, and where a tile lies in its file.
#include "raster/TileDecoder.h"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vlm {

// Recognises GeoTIFFs whose tiles can be decoded outside GDAL's block cache, finds where a tile's
// bytes lie, and assembles decoded tiles into a rectangle of the caller's pixels. DecodeTilesInto
// walks the tile grid: it asks TileExtent for the place under the dataset's lock, lets the decoder
// fill its own buffer after releasing that guard, and has PlaceRow copy the part of each row that
// is wanted. PlaceRow by default goes on to PlaceRgb, which chooses between a red-blue swap, a
// plain copy and a general loop. ReadStored serves derived decoders through one file handle.
bool TiledRgbGeoTiff(GDALDataset* dataset, int& tileColumns, int& tileRows) {
    // Cleared first, so each refusal leaves both sizes 0.
    tileColumns = tileRows = 0;
    if (dataset == nullptr || dataset->GetRasterCount() != 3) return false;
    GDALDriver* driver = dataset->GetDriver();
    if (driver == nullptr || !EQUAL(driver->GetDescription(), "GTiff")) return false;
    const char* interleave = dataset->GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
    if (interleave == nullptr || !EQUAL(interleave, "PIXEL")) return false;
    for (int i = 1; i <= 3; ++i) {
        GDALRasterBand* band = dataset->GetRasterBand(i);
        if (band == nullptr || band->GetRasterDataType() != GDT_Byte) return false;
    }
    int columns = 0, rows = 0;
    dataset->GetRasterBand(1)->GetBlockSize(&columns, &rows);
    // A strip is as wide as the image, so this width test turns strips away, and with them tiled
    // images no wider than one tile, such as 200 columns in tiles of 256.
    if (columns <= 0 || rows <= 1 || columns >= dataset->GetRasterXSize()) return false;
    tileColumns = columns;
    tileRows = rows;
    return true;
}

bool TileExtent(GDALDataset* dataset, int tileX, int tileY, uint64_t& offset, uint64_t& size) {
    GDALRasterBand* band = dataset != nullptr ? dataset->GetRasterBand(1) : nullptr;
    if (band == nullptr) return false;
    const char* at = band->GetMetadataItem(CPLSPrintf("BLOCK_OFFSET_%d_%d", tileX, tileY), "TIFF");
    if (at == nullptr) return false;
    // Converted before the next metadata call, because the string belongs to GDAL and may change
    // with later calls.
    offset = static_cast<uint64_t>(CPLAtoGIntBig(at));
    const char* bytes =
        band->GetMetadataItem(CPLSPrintf("BLOCK_SIZE_%d_%d", tileX, tileY), "TIFF");
    if (bytes == nullptr) return false;
    size = static_cast<uint64_t>(CPLAtoGIntBig(bytes));
    return true;
}

namespace {

#if defined(__SSE2__)
// Red and blue swapped in 16 pixels at a time from byte 3 on: a byte whose
// place in its pixel is 0 takes the byte two on, 2 the byte two back, 1 its
// own; the loads stay within the row while the block ends 2 bytes before
// it. Returns the pixels done (the first among them, left to the caller).
size_t SwapRedBlueSse2(const uint8_t* from, size_t count, uint8_t* to) {
    // Built once, at the first call. The alignment is required by _mm_load_si128, and each 16-byte
    // mask keeps it.
    alignas(16) static const struct Masks {
        uint8_t take[3][3][16];  // [vector of the block][source: +2, 0, -2][byte]
        Masks() : take{} {
            for (int v = 0; v < 3; ++v)
                for (int j = 0; j < 16; ++j) take[v][(16 * v + j) % 3][j] = 0xFF;
        }
    } masks;
    const auto load = [](const uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    const auto mask = [](int v, int k) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(masks.take[v][k]));
    };
    const size_t bytes = count * 3;
    // Pixel 0 is skipped because the load two bytes back would start before the row.
    size_t at = 3;
    // The third vector's forward load ends at byte at + 50, hence the bound. With 18 pixels (54
    // bytes) one block runs and 17 pixels are done; with 17 (51 bytes) none would.
    for (; at + 50 <= bytes; at += 48) {
        for (int v = 0; v < 3; ++v) {
            const uint8_t* p = from + at + 16 * v;
            const __m128i out = _mm_or_si128(
                _mm_or_si128(_mm_and_si128(load(p + 2), mask(v, 0)),
                             _mm_and_si128(load(p), mask(v, 1))),
                _mm_and_si128(load(p - 2), mask(v, 2)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at + 16 * v), out);
        }
    }
    return at / 3;
}
#endif

}  // namespace

// The two buffers must not overlap: memcpy forbids it, and the vector loop reads source bytes just
// behind those it has already stored.
void PlaceRgb(const uint8_t* from, uint32_t count, uint8_t* to, uint32_t pixelBytes,
              const uint32_t* offsets) {
    if (pixelBytes == 3 && offsets[0] == 2 && offsets[1] == 1 && offsets[2] == 0) {
        // Blue, green, red: the pixel formats' own order, the common case.
        uint32_t x = 0;
#if defined(__SSE2__)
        if (count > 17) {
            const size_t done = SwapRedBlueSse2(from, count, to);
            // Pixel 0, which the vector loop counts as done but does not write.
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
            x = static_cast<uint32_t>(done);
            from += 3 * done;
            to += 3 * done;
        }
#endif
        // Takes the pixels the vector blocks left, or the whole row when it is short or SSE2 is
        // absent.
        for (; x < count; ++x, from += 3, to += 3) {
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
        }
        return;
    }
    if (pixelBytes == 3 && offsets[0] == 0 && offsets[1] == 1 && offsets[2] == 2) {
        std::memcpy(to, from, size_t{count} * 3);
        return;
    }
    const uint32_t o0 = offsets[0], o1 = offsets[1], o2 = offsets[2];
    // Bytes that no offset names, such as the fourth of a 4-byte pixel, keep what they held.
    for (uint32_t x = 0; x < count; ++x, from += 3, to += pixelBytes) {
        to[o0] = from[0];
        to[o1] = from[1];
        to[o2] = from[2];
    }
}

TileDecoder::~TileDecoder() {
    if (file_ != nullptr) VSIFCloseL(static_cast<VSILFILE*>(file_));
}

bool TileDecoder::ReadStored(const std::string& path, uint64_t offset, void* into, size_t bytes) {
    // The path counts only until an open succeeds; after a failed open the next call tries again.
    if (file_ == nullptr) file_ = VSIFOpenL(path.c_str(), "rb");
    VSILFILE* file = static_cast<VSILFILE*>(file_);
    // Reading one item of the full size makes a short read return 0. A request for no bytes is let
    // through separately, as such a read would also return 0.
    return file != nullptr && VSIFSeekL(file, offset, SEEK_SET) == 0 &&
           (bytes == 0 || VSIFReadL(into, bytes, 1, file) == 1);
}

void TileDecoder::PlaceRow(const uint8_t* row, uint32_t first, uint32_t count, uint8_t* to,
                           uint32_t pixelBytes, const uint32_t* offsets) const {
    PlaceRgb(row + size_t{first} * 3, count, to, pixelBytes, offsets);
}

bool DecodeTilesInto(TileDecoder& decoder, GDALDataset* dataset, RecursiveLock& lock,
                     uint32_t left, uint32_t top, uint32_t width, uint32_t height, uint8_t* scan0,
                     size_t stride, uint32_t pixelBytes, const uint32_t* offsets) {
    const uint32_t blockColumns = decoder.GridColumns();
    const uint32_t blockRows = decoder.GridRows();
    // These are 32-bit sums, so the caller's rectangle must end within that range.
    const uint32_t bottom = top + height, right = left + width;
    std::vector<uint8_t>& rgb = decoder.Pixels();
    // With 256-row tiles, top 300 and height 300 visit tile rows 1 and 2; row 3 would start at
    // 768, past the bottom at 600.
    for (uint32_t tileY = top / blockRows; tileY * blockRows < bottom; ++tileY) {
        for (uint32_t tileX = left / blockColumns; tileX * blockColumns < right; ++tileX) {
            uint64_t offset = 0, size = 0;
            bool stored = false;
            {
                // Held only for the lookup, so threads with their own decoders need not queue here
                // while tiles are decoded.
                LockGuard guard(lock);
                stored = TileExtent(dataset, static_cast<int>(tileX), static_cast<int>(tileY),
                                    offset, size);
            }
            if (!stored) {
                // As GDAL reads a tile the file lacks: zeros.
                const uint32_t x0 = std::max(left, tileX * blockColumns);
                // Clipped to the request, so the part of a tile beyond it is never written.
                const uint32_t x1 = std::min(right, (tileX + 1) * blockColumns);
                for (uint32_t y = std::max(top, tileY * blockRows);
                     y < std::min(bottom, (tileY + 1) * blockRows); ++y)
                    std::memset(scan0 + static_cast<size_t>(y - top) * stride +
                                    static_cast<size_t>(x0 - left) * pixelBytes,
                                0, static_cast<size_t>(x1 - x0) * pixelBytes);
                continue;
            }
            // Must come before Rows() and Columns(), which are known only after a decode.
            if (!decoder.Decode(offset, size, rgb)) return false;
            const uint32_t y0 = std::max(top, tileY * blockRows);
            // Ends come from the decoded size, and the check below refuses a tile that leaves
            // requested pixels uncovered. If 200 rows were decoded for a place of 256, a bottom of
            // 150 passes and one of 300 fails. The check also precedes x1 - x0, which would wrap
            // if the tile ended left of x0.
            const uint32_t y1 =
                std::min(bottom, tileY * blockRows + static_cast<uint32_t>(decoder.Rows()));
            const uint32_t x0 = std::max(left, tileX * blockColumns);
            const uint32_t x1 =
                std::min(right, tileX * blockColumns + static_cast<uint32_t>(decoder.Columns()));
            // A decoded tile smaller than its place in the grid.
            if (y1 < std::min(bottom, (tileY + 1) * blockRows) ||
                x1 < std::min(right, (tileX + 1) * blockColumns))
                return false;
            for (uint32_t y = y0; y < y1; ++y) {
                // Rows in the buffer are spaced by the decoded width, not by the grid's.
                const uint8_t* row = rgb.data() + static_cast<size_t>(y - tileY * blockRows) *
                                                      static_cast<size_t>(decoder.Columns()) * 3;
                // With left 300 and 256-column tiles, tile 1 is read from its column 44 into
                // output column 0, and tile 2 from its column 0 into output column 212.
                decoder.PlaceRow(row, x0 - tileX * blockColumns, x1 - x0,
                                 scan0 + static_cast<size_t>(y - top) * stride +
                                     static_cast<size_t>(x0 - left) * pixelBytes,
                                 pixelBytes, offsets);
            }
        }
    }
    return true;
}

}  // namespace vlm
