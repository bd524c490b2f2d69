// Several halvings in memory, one source row at a time, for a band of rows.
#include "proxy/LevelCascade.h"

#include <algorithm>

#include "bitmap/PixelFormat.h"

namespace vlm {
namespace {

// Rows of the level above that rows 0 .. end - 1 of a level of `height` rows
// need: through the one that completes row end - 1.
uint32_t RowsAboveThrough(uint32_t end, uint32_t heightAbove, uint32_t height) {
    const uint64_t rows = (uint64_t{end} * heightAbove + height - 1) / height;
    return static_cast<uint32_t>(std::min<uint64_t>(rows, heightAbove));
}

}  // namespace

bool LevelCascade::Init(uint32_t pixelFormat, uint32_t width, uint32_t height,
                        uint32_t halvings, bool alphaWeighted) {
    widths_.assign(1, width);
    heights_.assign(1, height);
    stages_.clear();
    written_ = 0;
    if (halvings == 0) return false;
    if (alphaWeighted && pixelFormat != PixelFormat32bppARGB) return false;
    for (uint32_t s = 0; s < halvings; ++s) {
        const uint32_t w = widths_.back();
        const uint32_t h = heights_.back();
        if (!detail::DownsampleSizesAdmitted(w, h, w / 2, h / 2)) return false;
        Stage stage;
        stage.averager = alphaWeighted ? MakeAlphaWeightedAverager(w, h, w / 2, h / 2)
                                       : MakeRowAverager(pixelFormat, w, h, w / 2, h / 2);
        if (!stage.averager) return false;
        stage.row.resize(RowStride(pixelFormat, w / 2));
        stages_.push_back(std::move(stage));
        widths_.push_back(w / 2);
        heights_.push_back(h / 2);
    }
    return true;
}

uint32_t LevelCascade::SourceRowsThrough(uint32_t end) const {
    for (size_t s = stages_.size(); s-- > 0;) end = RowsAboveThrough(end, heights_[s], heights_[s + 1]);
    return end;
}

LevelCascade::SourceRange LevelCascade::Start(uint32_t first, uint32_t end) {
    written_ = 0;
    // From the last level up: each stage restarts at the first row the
    // stage below needs, and tells which row of its own level that takes.
    for (size_t s = stages_.size(); s-- > 0;) {
        Stage& stage = stages_[s];
        stage.first = first;
        stage.end = end;
        const RestartPoint at = stage.averager->Restart(first);
        stage.next = first - at.rowsToDrop;
        end = RowsAboveThrough(end, heights_[s], heights_[s + 1]);
        first = at.sourceRow;
    }
    return {first, end};
}

void LevelCascade::AddSourceRow(const uint8_t* sourceRow, uint8_t* output, size_t outputStride) {
    Feed(0, sourceRow, output, outputStride);
}

void LevelCascade::Feed(size_t s, const uint8_t* row, uint8_t* output, size_t outputStride) {
    Stage& stage = stages_[s];
    if (!stage.averager->AddRow(row)) return;
    const uint32_t index = stage.next++;
    const bool last = s + 1 == stages_.size();
    if (index < stage.first || index >= stage.end) {
        // A row before the band (its carried share is all that counts) or,
        // never with the band's own source range, past it.
        stage.averager->WriteRow(stage.row.data());
        return;
    }
    if (last) {
        stage.averager->WriteRow(output + (index - stage.first) * outputStride);
        ++written_;
        return;
    }
    stage.averager->WriteRow(stage.row.data());
    Feed(s + 1, stage.row.data(), output, outputStride);
}

}  // namespace vlm
