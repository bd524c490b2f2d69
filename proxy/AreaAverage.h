// Area averaging in memory, the arithmetic of the pyramid's downsampling:
// every destination pixel gets the rounded mean of the source area it
// covers, each source pixel weighted by the area it shares with it. One
// implementation serves the four pixel layouts; an exact 2:1 reduction takes
// a shortcut with the same results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vlm {

namespace detail {
// Which arithmetic the pass may use. Both give the same bytes; Generic exists
// so that tests can compare the exact-halving shortcut against it.
enum class PassKind { Auto, Generic };
}  // namespace detail

// Where a restarted pass begins: the first source row to feed, and how many
// completed destination rows (before the one asked for) to write and drop.
struct RestartPoint {
    uint32_t sourceRow;
    uint32_t rowsToDrop;
};

// Averages sh source rows of sw pixels into dh rows of dw pixels, taking the
// source rows one at a time; after an AddRow that returns true the completed
// destination row must be written with WriteRow, while the source row passed
// to that AddRow is still readable. Not thread-safe; one per pass.
class RowAverager {
public:
    virtual ~RowAverager() = default;
    virtual bool AddRow(const uint8_t* sourceRow) = 0;
    virtual void WriteRow(uint8_t* destinationRow) = 0;
    // Forgets every row added and prepares the pass to give destination rows
    // from `row` on with the same bytes as a pass from the start: feed source
    // rows from the returned sourceRow on and drop the first rowsToDrop
    // completed rows. Lets bands of rows be averaged apart.
    virtual RestartPoint Restart(uint32_t row) = 0;
};

// The averager of one pass in `pixelFormat`, for sizes DownsampleSizesAdmitted
// accepts; null for a pixel format other than the four. Throws
// std::bad_alloc when its sums cannot be allocated.
std::unique_ptr<RowAverager> MakeRowAverager(uint32_t pixelFormat, uint32_t sw, uint32_t sh,
                                             uint32_t dw, uint32_t dh,
                                             detail::PassKind kind = detail::PassKind::Auto);

// The averager of one pass in PixelFormat32bppARGB with colours weighted by
// alpha: a colour is the mean of the colours covered weighted by area times
// alpha, so that fully transparent pixels lend none; alpha is the plain area
// mean; where all covered pixels are transparent the colours are their plain
// area means. Exact integer sums, each output rounded to nearest, halves up.
// For the sizes DownsampleSizesAdmitted accepts; throws std::bad_alloc when
// its sums cannot be allocated.
std::unique_ptr<RowAverager> MakeAlphaWeightedAverager(uint32_t sw, uint32_t sh, uint32_t dw,
                                                       uint32_t dh);

namespace detail {

// The most source pixels one pass averages: sw x sh is the divisor of every
// mean, and its sums (at most divisor x 65,535, doubled) stay within 64 bits.
constexpr uint64_t kMaxPassSourcePixels = uint64_t{1} << 46;

// The sizes the pass accepts: 1 <= dw <= sw, 1 <= dh <= sh,
// sw x sh <= kMaxPassSourcePixels.
bool DownsampleSizesAdmitted(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh);

// The pass on memory: `source` holds sh rows of `sourceStride` bytes with sw
// pixels each, `destination` receives dh rows of dw pixels (row padding is
// not written). False, with nothing written, for a pixel format other than
// the four or sizes not admitted. No 128-pixel limit here: that belongs to
// the level's file. `alphaWeighted` averages with MakeAlphaWeightedAverager
// (PixelFormat32bppARGB only; false for any other format; `kind` then plays
// no part).
bool DownsamplePass(uint32_t pixelFormat, const uint8_t* source, size_t sourceStride, uint32_t sw,
                    uint32_t sh, uint8_t* destination, size_t destinationStride, uint32_t dw,
                    uint32_t dh, PassKind kind = PassKind::Auto, bool alphaWeighted = false);

// The rounded mean the pass writes: sum / divisor to the nearest integer,
// halves up, for divisor in [1, kMaxPassSourcePixels] and sum <= divisor x 65,535.
uint32_t RoundedAreaMean(uint64_t sum, uint64_t divisor);

}  // namespace detail
}  // namespace vlm
