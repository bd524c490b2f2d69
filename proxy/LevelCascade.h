// Full-resolution rows averaged in memory through several halvings at once,
// row by row, into the rows of a level some steps below the image: the same
// bytes as the chain of levels would hold, without the larger levels' files.
//
// One cascade serves one thread; several cascades over one image may run at
// once on bands of rows of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "proxy/AreaAverage.h"

namespace vlm {

class LevelCascade {
public:
    // Source rows [first, end) a band of last-level rows needs.
    struct SourceRange {
        uint32_t first;
        uint32_t end;
    };

    // Sets up the halvings from width x height down `halvings` (at least 1)
    // steps of integer halves, with colours weighted by alpha when
    // `alphaWeighted` (PixelFormat32bppARGB only). False when a step is not
    // admitted (a format other than the four, a zero size, more than 2^46
    // pixels, alpha weighting of another format).
    bool Init(uint32_t pixelFormat, uint32_t width, uint32_t height, uint32_t halvings,
              bool alphaWeighted = false);

    uint32_t Width() const { return widths_.back(); }
    uint32_t Height() const { return heights_.back(); }

    // Source rows that rows 0 .. end - 1 of the last level need, counted
    // from row 0 (so that bands' counts add up to the image's height).
    uint32_t SourceRowsThrough(uint32_t end) const;

    // Prepares the band of last-level rows [first, end) and returns the
    // source rows to feed, in order, with AddSourceRow.
    SourceRange Start(uint32_t first, uint32_t end);

    // One source row (of the band's range, in order); each completed row of
    // the band goes to `output` + (row - first) x outputStride.
    void AddSourceRow(const uint8_t* sourceRow, uint8_t* output, size_t outputStride);

    // Rows of the band written so far.
    uint32_t RowsWritten() const { return written_; }

private:
    // Stage s averages level s into level s + 1 (level 0 is the source).
    struct Stage {
        std::unique_ptr<RowAverager> averager;
        std::vector<uint8_t> row;  // the last completed row of level s + 1
        uint32_t next = 0;         // index of the next row it completes
        uint32_t first = 0;        // the band's rows of level s + 1 ...
        uint32_t end = 0;          // ... [first, end)
    };
    void Feed(size_t stage, const uint8_t* row, uint8_t* output, size_t outputStride);

    std::vector<uint32_t> widths_;   // level sizes, source first
    std::vector<uint32_t> heights_;
    std::vector<Stage> stages_;
    uint32_t written_ = 0;
};

}  // namespace vlm
