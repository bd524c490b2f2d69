// Area-averaging downsampling of one pyramid level into the next: every
// destination pixel gets the rounded mean of the source area it covers, each
// source pixel weighted by the area it shares with it. One implementation
// serves the four pixel layouts.
//
// The four level functions are called by BuildLevel with the new level's lock
// and the locks of every level above held; they take no lock themselves.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vlm {

class MapFileProxyBitmap;
struct BuildProgress;

// Make `level` (width x height, empty) from `parent` (finished, same pixel
// format): create its file, then one pass over the parent's rows through two
// iterators. True when the level's file exists and every row of it was
// written. False, with nothing done, when the parent has another format, is
// smaller than the level, has more than 2^32 pixels, or the file cannot be
// made (both sizes below 128, zero size). False, with the file kept, when the
// pass could not finish (a view failed, or the level or one above it was
// marked closed). Throws std::bad_alloc when the sums cannot be allocated.
// `progress`, when not null, counts the source rows read. With `threads`
// above 1 an exact halving (the parent twice the level's width and height)
// runs on that many threads over bands of rows (the calling thread and
// helpers inheriting its priority, which pause while a host read is in
// progress); every row is the same as on one thread. DownsampleARGB32 of a
// parent that is AlphaWeighted weights colours by alpha (see DownsamplePass).
bool DownsampleRGB24(MapFileProxyBitmap* level, MapFileProxyBitmap* parent, uint32_t width,
                     uint32_t height, BuildProgress* progress = nullptr, uint32_t threads = 1);
bool DownsampleARGB32(MapFileProxyBitmap* level, MapFileProxyBitmap* parent, uint32_t width,
                      uint32_t height, BuildProgress* progress = nullptr, uint32_t threads = 1);
bool DownsampleCMYK32(MapFileProxyBitmap* level, MapFileProxyBitmap* parent, uint32_t width,
                      uint32_t height, BuildProgress* progress = nullptr, uint32_t threads = 1);
bool DownsampleGray16(MapFileProxyBitmap* level, MapFileProxyBitmap* parent, uint32_t width,
                      uint32_t height, BuildProgress* progress = nullptr, uint32_t threads = 1);

namespace detail {

// Which arithmetic the pass may use. Both give the same bytes; Generic exists
// so that tests can compare the exact-halving shortcut against it.
enum class PassKind { Auto, Generic };

// The sizes the pass accepts: 1 <= dw <= sw, 1 <= dh <= sh, sw x sh <= 2^32.
bool DownsampleSizesAdmitted(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh);

// The pass on memory: `source` holds sh rows of `sourceStride` bytes with sw
// pixels each, `destination` receives dh rows of dw pixels (row padding is
// not written). False, with nothing written, for a pixel format other than
// the four or sizes not admitted. No 128-pixel limit here: that belongs to
// the level's file. `alphaWeighted` (PixelFormat32bppARGB only; false for
// any other format) averages colours weighted by alpha, as the levels of a
// chain whose parent is AlphaWeighted are made; `kind` plays no part then.
bool DownsamplePass(uint32_t pixelFormat, const uint8_t* source, size_t sourceStride, uint32_t sw,
                    uint32_t sh, uint8_t* destination, size_t destinationStride, uint32_t dw,
                    uint32_t dh, PassKind kind = PassKind::Auto, bool alphaWeighted = false);

// The rounded mean the pass writes: sum / divisor to the nearest integer,
// halves up, for divisor in [1, 2^32] and sum <= divisor x 65,535.
uint32_t RoundedAreaMean(uint64_t sum, uint64_t divisor);

}  // namespace detail
}  // namespace vlm
