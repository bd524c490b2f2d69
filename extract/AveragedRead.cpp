// Averaged direct reads: the plan (grid, window, bands of block rows), the
// parts' chunked reads fed to the pyramid's row averager, and the rows that
// straddle two parts, averaged from the rows both parts kept for them.
#include "extract/AveragedRead.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "bitmap/PixelFormat.h"
#include "extract/PackBand.h"
#include "extract/ReadRegionDirect.h"
#include "proxy/AreaAverage.h"
#include "proxy/WorkQueue.h"

namespace vlm {
namespace {

// A part of at least this many source rows (more for short blocks).
constexpr uint32_t kMinAveragedPartRows = 256;
// Source rows are packed in chunks of whole block rows of about this size.
constexpr uint64_t kChunkBytes = uint64_t{4} << 20;

// The buffer row whose source crosses the top of a part, and the source
// rows [first, end) (of the window) under it, kept by the parts that read
// them, chunkStride apart.
struct Straddle {
    uint32_t row = 0;
    uint32_t first = 0;
    uint32_t end = 0;
    std::unique_ptr<uint8_t[]> rows;
};

// One worker's averager, chunk and scratch row, kept from part to part.
class PartReader {
public:
    PartReader(const SplitPlan& plan, const PixelBufferInfo& out, const ImageRendering* rendering)
        : plan_(plan), out_(out), rendering_(rendering) {
        left_ = static_cast<uint32_t>(plan.window.xOff);
        top_ = static_cast<uint32_t>(plan.window.yOff);
        columns_ = static_cast<uint32_t>(plan.window.xSize);
        rows_ = static_cast<uint32_t>(plan.window.ySize);
        chunkStride_ = static_cast<size_t>(RowStride(out.pixelFormat, columns_));
        const bool alpha = rendering != nullptr && rendering->alphaWeighted &&
                           out.pixelFormat == PixelFormat32bppARGB;
        averager_ = alpha ? MakeAlphaWeightedAverager(columns_, rows_, out.width, out.height)
                          : MakeRowAverager(out.pixelFormat, columns_, rows_, out.width,
                                            out.height);
        if (!averager_) throw std::bad_alloc();
        const uint64_t blockBytes = uint64_t{plan.blockRows} * chunkStride_;
        chunkRows_ = plan.blockRows *
                     static_cast<uint32_t>(std::max<uint64_t>(1, kChunkBytes / blockBytes));
        chunk_.reset(new uint8_t[static_cast<size_t>(std::min(chunkRows_, rows_)) * chunkStride_]);
        zeros_.assign(chunkStride_, 0);
        scratch_.assign(static_cast<size_t>(out.stride), 0);
    }

    size_t ChunkStride() const { return chunkStride_; }

    // Reads part `index` through `dataset`: its own buffer rows, and the
    // rows it holds of the straddles at its top and bottom. False when a
    // band's read failed.
    bool Read(GDALDataset* dataset, RecursiveLock& datasetLock, size_t index,
              std::vector<Straddle>& straddles) {
        const SplitPart& part = plan_.parts[index];
        GDALDataset* readFrom = dataset;
        if (plan_.overview >= 0) {
            LockGuard guard(datasetLock);
            GDALRasterBand* first = dataset->GetRasterBand(1);
            GDALRasterBand* overview =
                first != nullptr ? first->GetOverview(plan_.overview) : nullptr;
            readFrom = overview != nullptr ? overview->GetDataset() : nullptr;
            if (readFrom == nullptr) return false;
        }
        const uint32_t s0 = static_cast<uint32_t>(part.window.yOff) - top_;
        const uint32_t s1 = s0 + static_cast<uint32_t>(part.window.ySize);
        Straddle* above = straddles[index].rows ? &straddles[index] : nullptr;
        Straddle* below = index + 1 < straddles.size() && straddles[index + 1].rows
                              ? &straddles[index + 1]
                              : nullptr;
        const bool own = part.row0 < part.row1;
        uint32_t feedFrom = s1;
        if (own) {
            feedFrom = Start(part.row0);
            // A row before the part only closes the buffer row before ours.
            if (feedFrom < s0) {
                Feed(zeros_.data(), part.row1);
                feedFrom = s0;
            }
        }
        for (uint32_t k = s0; k < s1;) {
            const uint32_t end =
                std::min<uint32_t>(s1, ((top_ + k) / chunkRows_ + 1) * chunkRows_ - top_);
            const uint32_t count = end - k;
            std::memset(chunk_.get(), 0, count * chunkStride_);
            PixelBufferInfo chunk{};
            chunk.width = columns_;
            chunk.height = count;
            chunk.stride = static_cast<int32_t>(chunkStride_);
            chunk.pixelFormat = out_.pixelFormat;
            chunk.scan0 = chunk_.get();
            if (!PackRegion(dataset, datasetLock, chunk, left_, top_ + k, columns_, count,
                            rendering_, readFrom))
                return false;
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t row = k + i;
                const uint8_t* source = chunk_.get() + i * chunkStride_;
                if (own && row >= feedFrom && next_ < part.row1) Feed(source, part.row1);
                Keep(above, row, source);
                Keep(below, row, source);
            }
            k = end;
        }
        return true;
    }

    // Averages the straddling row from the rows the parts kept.
    void Finish(const Straddle& straddle) {
        const uint32_t from = Start(straddle.row);
        if (from < straddle.first) Feed(zeros_.data(), straddle.row + 1);
        for (uint32_t row = std::max(from, straddle.first);
             row < straddle.end && next_ <= straddle.row; ++row)
            Feed(straddle.rows.get() + (row - straddle.first) * chunkStride_, straddle.row + 1);
    }

private:
    // Prepares buffer rows from `row` on; the first source row to feed.
    uint32_t Start(uint32_t row) {
        const RestartPoint restart = averager_->Restart(row);
        next_ = row;
        drop_ = restart.rowsToDrop;
        return restart.sourceRow;
    }

    // One source row; a completed buffer row before `end` is written.
    void Feed(const uint8_t* source, uint32_t end) {
        if (!averager_->AddRow(source)) return;
        if (drop_ > 0) {
            averager_->WriteRow(scratch_.data());
            --drop_;
            return;
        }
        uint8_t* row = next_ < end ? out_.scan0 + uint64_t{next_} * static_cast<uint64_t>(out_.stride)
                                   : scratch_.data();
        averager_->WriteRow(row);
        ++next_;
    }

    void Keep(Straddle* straddle, uint32_t row, const uint8_t* source) const {
        if (straddle == nullptr || row < straddle->first || row >= straddle->end) return;
        std::memcpy(straddle->rows.get() + (row - straddle->first) * chunkStride_, source,
                    chunkStride_);
    }

    const SplitPlan& plan_;
    const PixelBufferInfo out_;
    const ImageRendering* rendering_;
    uint32_t left_ = 0, top_ = 0, columns_ = 0, rows_ = 0;
    size_t chunkStride_ = 0;
    uint32_t chunkRows_ = 1;
    std::unique_ptr<RowAverager> averager_;
    std::unique_ptr<uint8_t[]> chunk_;
    std::vector<uint8_t> zeros_;
    std::vector<uint8_t> scratch_;
    uint32_t next_ = 0;
    uint32_t drop_ = 0;
};

}  // namespace

bool PlanAveragedRead(GDALDataset* dataset, RecursiveLock& datasetLock, uint32_t x, uint32_t y,
                      uint32_t w, uint32_t h, uint32_t bw, uint32_t bh, uint32_t pixelFormat,
                      const ImageRendering* rendering, size_t workers, SplitPlan& plan) {
    plan = SplitPlan{};
    if (dataset == nullptr || rendering == nullptr || !rendering->averagedReductions) return false;
    if (bw == 0 || bh == 0 || bw > w || bh > h || (bw == w && bh == h)) return false;
    if (x > INT_MAX || y > INT_MAX || w > INT_MAX || h > INT_MAX) return false;
    const bool plain = ReadsBandsTogether(datasetLock, dataset, pixelFormat) &&
                       !rendering->ChangesPacking();
    const bool inOrder = ReadsRowsInOrderOnly(dataset, datasetLock);
    LockGuard guard(datasetLock);
    GDALRasterBand* first = dataset->GetRasterBand(1);
    if (first == nullptr) return false;
    GDALRasterBand* grid = first;
    int gx = static_cast<int>(x), gy = static_cast<int>(y);
    int gw = static_cast<int>(w), gh = static_cast<int>(h);
    // The overview a nearest-neighbour read would sample, when its plain
    // channels are what the image draws and it still holds every buffer pixel.
    bool wholeEdges = true;
    if (plain && bw < w && bh < h && first->GetOverview(0) != nullptr) {
        SourceWindow onOverview{};
        const int level = detail::NearestOverview(first, gx, gy, gw, gh, static_cast<int>(bw),
                                                  static_cast<int>(bh), onOverview);
        GDALRasterBand* overview = level >= 0 ? first->GetOverview(level) : nullptr;
        int ox = 0, oy = 0, ow = 0, oh = 0;
        if (overview != nullptr && overview->GetDataset() != nullptr &&
            EnclosingWindow(onOverview, overview->GetXSize(), overview->GetYSize(), ox, oy, ow,
                            oh) &&
            static_cast<uint32_t>(ow) >= bw && static_cast<uint32_t>(oh) >= bh) {
            plan.overview = level;
            grid = overview;
            gx = ox;
            gy = oy;
            gw = ow;
            gh = oh;
            if (first->GetOverviewCount() == 0) wholeEdges = detail::WholeEdgeBlocks(first, grid);
        }
    }
    const uint64_t sourcePixels = uint64_t{static_cast<uint64_t>(gw)} * static_cast<uint64_t>(gh);
    if (sourcePixels > kMaxAveragedSourcePixels) return false;
    if (!detail::DownsampleSizesAdmitted(static_cast<uint32_t>(gw), static_cast<uint32_t>(gh),
                                         bw, bh))
        return false;
    plan.averaged = true;
    plan.window = {static_cast<double>(gx), static_cast<double>(gy), static_cast<double>(gw),
                   static_cast<double>(gh)};
    plan.gridColumns = grid->GetXSize();
    plan.gridRows = grid->GetYSize();
    int blockColumns = 0, blockRows = 0;
    grid->GetBlockSize(&blockColumns, &blockRows);
    plan.blockRows = blockRows > 0 ? static_cast<uint32_t>(blockRows) : 1;
    plan.maxWorkers = CodecReadWorkers(dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"));
    // Every row of the window is decoded once, on its grid.
    double decoded = static_cast<double>(sourcePixels) * first->GetXSize() / plan.gridColumns *
                     first->GetYSize() / plan.gridRows;
    if (plan.overview >= 0) decoded *= kReducedDecodeCost;
    plan.decodeRows = decoded / first->GetXSize();

    // Part boundaries on block rows of the grid, every part taller than the
    // source of one buffer row so that no buffer row spans three parts.
    const uint64_t footprint = (uint64_t{static_cast<uint64_t>(gh)} + bh - 1) / bh + 2;
    const uint64_t step = plan.blockRows;
    const uint64_t least =
        (std::max<uint64_t>(footprint, kMinAveragedPartRows) + step - 1) / step * step;
    std::vector<uint64_t> bounds{0};
    const bool single = workers < 2 || inOrder || !wholeEdges ||
                        sourcePixels < kMinSplitSourcePixels;
    if (!single) {
        const uint64_t top = static_cast<uint64_t>(gy), bottom = top + static_cast<uint64_t>(gh);
        for (uint64_t at = (top + least + step - 1) / step * step; at + least <= bottom;
             at += least)
            bounds.push_back(at - top);
    }
    bounds.push_back(static_cast<uint64_t>(gh));
    for (size_t p = 0; p + 1 < bounds.size(); ++p) {
        const uint64_t s0 = bounds[p], s1 = bounds[p + 1];
        // The buffer rows whose source lies wholly within [s0, s1).
        const uint64_t row0 = (s0 * bh + static_cast<uint64_t>(gh) - 1) / static_cast<uint64_t>(gh);
        const uint64_t row1 = s1 * bh / static_cast<uint64_t>(gh);
        plan.parts.push_back({static_cast<uint32_t>(row0),
                              static_cast<uint32_t>(std::max(row0, row1)),
                              0,
                              bw,
                              {static_cast<double>(gx), static_cast<double>(gy + s0),
                               static_cast<double>(gw), static_cast<double>(s1 - s0)}});
    }
    return true;
}

bool ReadAveraged(const std::vector<HelperHandle>& handles, const SplitPlan& plan,
                  const PixelBufferInfo& info, const ImageRendering* rendering) {
    if (handles.empty() || plan.parts.empty() || !plan.averaged) return false;
    try {
        const size_t parts = plan.parts.size();
        const size_t workers = std::min({handles.size(), plan.maxWorkers, parts});
        std::vector<std::unique_ptr<PartReader>> readers(workers);
        readers[0] = std::make_unique<PartReader>(plan, info, rendering);
        const size_t chunkStride = readers[0]->ChunkStride();
        // straddles[p]: the buffer row across the top of part p, if any.
        const uint64_t rows = static_cast<uint64_t>(plan.window.ySize), bh = info.height;
        std::vector<Straddle> straddles(parts);
        for (size_t p = 1; p < parts; ++p) {
            const uint64_t top = static_cast<uint64_t>(plan.parts[p].window.yOff - plan.window.yOff);
            if (top * bh % rows == 0) continue;
            Straddle& s = straddles[p];
            s.row = static_cast<uint32_t>(top * bh / rows);
            s.first = static_cast<uint32_t>(uint64_t{s.row} * rows / bh);
            s.end = static_cast<uint32_t>(((uint64_t{s.row} + 1) * rows + bh - 1) / bh);
            s.rows.reset(new uint8_t[(s.end - s.first) * chunkStride]);
        }
        std::vector<uint8_t> failed(parts, 0);
        const auto reader = [&](size_t worker) -> PartReader& {
            if (!readers[worker]) readers[worker] = std::make_unique<PartReader>(plan, info, rendering);
            return *readers[worker];
        };
        WorkQueueOptions options;
        options.threadName = "vlm-read";
        RunWorkQueue(
            workers, parts,
            [&](size_t worker, size_t part) {
                failed[part] = !reader(worker).Read(handles[worker].dataset,
                                                    *handles[worker].lock, part, straddles);
                return true;
            },
            options);
        // A part that failed on another handle is read again on the first.
        for (size_t part = 0; part < parts; ++part) {
            if (failed[part] &&
                !readers[0]->Read(handles[0].dataset, *handles[0].lock, part, straddles))
                return false;
        }
        RunWorkQueue(
            workers, parts,
            [&](size_t worker, size_t part) {
                if (straddles[part].rows) reader(worker).Finish(straddles[part]);
                return true;
            },
            options);
        return true;
    } catch (...) {
        // No memory for the sums, the chunks or the rows kept.
        return false;
    }
}

}  // namespace vlm
