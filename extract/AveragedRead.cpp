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
#include <numeric>

#include "bitmap/PixelFormat.h"
#include "extract/BilevelAverage.h"
#include "extract/PackBand.h"
#include "extract/ReadRegionDirect.h"
#include "proxy/AreaAverage.h"
#include "proxy/WorkQueue.h"
#include "raster/JpegTiles.h"
#include "raster/RawStrips.h"

namespace vlm {
namespace {

// Parts wanted per worker, so that workers end close together.
constexpr uint64_t kPartsPerWorker = 4;
// A run of columns spans at least this many block columns.
constexpr uint64_t kTilesPerGroup = 4;
// Source rows are packed in chunks of whole block rows of about this size.
// It also sets how wide a run of a tiled file's columns is, and every cut
// between runs decodes a column of tiles twice: 2 MB read 20,000 x 15,000
// LZW and DEFLATE tiles 6 to 10 % faster than 1 MB, and 8 MB slower again.
constexpr uint64_t kChunkBytes = uint64_t{1} << 21;

// The buffer row whose source crosses the top of a part, and the source
// rows [first, end) (of the window) under it, over the part's columns, kept
// by the parts above and below that read them, their chunk stride apart.
struct Straddle {
    uint32_t row = 0;
    uint32_t first = 0;
    uint32_t end = 0;
    std::unique_ptr<uint8_t[]> rows;
};

// One worker's chunk and scratch row, kept from part to part, and the
// averager of the part at hand.
class PartReader {
public:
    // `raw`, when given, is where the parts read the file's rows themselves.
    PartReader(const SplitPlan& plan, const PixelBufferInfo& out, const ImageRendering* rendering,
               const RawStrips* raw)
        : plan_(plan), out_(out), rendering_(rendering), raw_(raw) {
        top_ = static_cast<uint32_t>(plan.window.yOff);
        rows_ = static_cast<uint32_t>(plan.window.ySize);
        uint32_t widest = 0;
        for (const SplitPart& part : plan.parts)
            widest = std::max(widest, static_cast<uint32_t>(part.window.xSize));
        const uint64_t widestStride = RowStride(out.pixelFormat, widest);
        const uint64_t blockBytes = uint64_t{plan.blockRows} * widestStride;
        chunkRows_ = plan.blockRows *
                     static_cast<uint32_t>(std::max<uint64_t>(1, kChunkBytes / blockBytes));
        chunk_.reset(
            new uint8_t[static_cast<size_t>(std::min(chunkRows_, rows_) * widestStride)]);
        zeros_.assign(static_cast<size_t>(widestStride), 0);
        scratch_.assign(static_cast<size_t>(out.stride), 0);
    }

    // The stride of the rows of `part` in chunks and straddles.
    static size_t PartStride(const SplitPart& part, uint32_t pixelFormat) {
        return static_cast<size_t>(
            RowStride(pixelFormat, static_cast<uint32_t>(part.window.xSize)));
    }

    // Reads part `index` through `dataset`: its own buffer rows, and the
    // rows it holds of the straddles at its top (straddles[index]) and
    // bottom (that of the part below it). False when a band's read failed.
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
        Begin(part);
        const uint32_t s0 = static_cast<uint32_t>(part.window.yOff) - top_;
        const uint32_t s1 = s0 + static_cast<uint32_t>(part.window.ySize);
        const size_t below = index + plan_.columnGroups;
        Straddle* keepAbove = straddles[index].rows ? &straddles[index] : nullptr;
        Straddle* keepBelow =
            below < straddles.size() && straddles[below].rows ? &straddles[below] : nullptr;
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
            if (raw_ != nullptr) {
                if (!rawReader_) rawReader_ = std::make_unique<RawRowReader>(*raw_);
                if (!rawReader_->Read(top_ + k, count, left_, columns_, chunk_.get(), stride_))
                    return false;
            } else {
                std::memset(chunk_.get(), 0, count * stride_);
            }
            PixelBufferInfo chunk{};
            chunk.width = columns_;
            chunk.height = count;
            chunk.stride = static_cast<int32_t>(stride_);
            chunk.pixelFormat = out_.pixelFormat;
            chunk.scan0 = chunk_.get();
            if (raw_ == nullptr && !DecodeTiles(dataset, datasetLock, chunk, top_ + k) &&
                !PackRegion(dataset, datasetLock, chunk, left_, top_ + k, columns_, count,
                            rendering_, readFrom))
                return false;
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t row = k + i;
                const uint8_t* source = chunk_.get() + i * stride_;
                if (own && row >= feedFrom && next_ < part.row1) Feed(source, part.row1);
                Keep(keepAbove, row, source);
                Keep(keepBelow, row, source);
            }
            k = end;
        }
        return true;
    }

    // Averages the row straddling the top of part `index` from the rows the
    // parts above and below it kept.
    void Finish(size_t index, const Straddle& straddle) {
        Begin(plan_.parts[index]);
        const uint32_t from = Start(straddle.row);
        if (from < straddle.first) Feed(zeros_.data(), straddle.row + 1);
        for (uint32_t row = std::max(from, straddle.first);
             row < straddle.end && next_ <= straddle.row; ++row)
            Feed(straddle.rows.get() + (row - straddle.first) * stride_, straddle.row + 1);
    }

private:
    // With the plan's tiles: the chunk's rows from `top` on, decoded from
    // the tiles that hold them, each once, through this worker's decoder.
    // False (the chunk then read through GDAL) without tiles, or when a tile
    // cannot be decoded; a tile the file lacks reads as zeros.
    bool DecodeTiles(GDALDataset* dataset, RecursiveLock& datasetLock,
                     const PixelBufferInfo& chunk, uint32_t top) {
        if (!plan_.tiles) return false;
        if (!decoder_) decoder_ = std::make_unique<JpegTileDecoder>(*plan_.tiles);
        return DecodeTilesInto(*decoder_, dataset, datasetLock, left_, top, chunk.width,
                                   chunk.height, chunk.scan0, stride_,
                                   BytesPerPixel(chunk.pixelFormat), plan_.channelOffsets);
    }

    // The averager of `part`'s columns over every row of the window: the
    // parts' columns meet on whole source pixels, so each is a pass of its
    // own with the same means.
    void Begin(const SplitPart& part) {
        left_ = static_cast<uint32_t>(part.window.xOff);
        columns_ = static_cast<uint32_t>(part.window.xSize);
        column0_ = part.column0;
        stride_ = PartStride(part, out_.pixelFormat);
        const uint32_t width = part.column1 - part.column0;
        const bool alpha = rendering_ != nullptr && rendering_->alphaWeighted &&
                           out_.pixelFormat == PixelFormat32bppARGB;
        averager_ = alpha ? MakeAlphaWeightedAverager(columns_, rows_, width, out_.height)
                          : MakeRowAverager(out_.pixelFormat, columns_, rows_, width,
                                            out_.height);
        if (!averager_) throw std::bad_alloc();
    }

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
        uint8_t* row = next_ < end ? out_.scan0 +
                                         uint64_t{next_} * static_cast<uint64_t>(out_.stride) +
                                         uint64_t{column0_} * BytesPerPixel(out_.pixelFormat)
                                   : scratch_.data();
        averager_->WriteRow(row);
        ++next_;
    }

    void Keep(Straddle* straddle, uint32_t row, const uint8_t* source) const {
        if (straddle == nullptr || row < straddle->first || row >= straddle->end) return;
        std::memcpy(straddle->rows.get() + (row - straddle->first) * stride_, source, stride_);
    }

    const SplitPlan& plan_;
    const PixelBufferInfo out_;
    const ImageRendering* rendering_;
    const RawStrips* raw_;
    std::unique_ptr<RawRowReader> rawReader_;
    uint32_t top_ = 0, rows_ = 0;
    uint32_t chunkRows_ = 1;
    std::unique_ptr<uint8_t[]> chunk_;
    std::vector<uint8_t> zeros_;
    std::vector<uint8_t> scratch_;
    // The part at hand.
    uint32_t left_ = 0, columns_ = 0, column0_ = 0;
    size_t stride_ = 0;
    std::unique_ptr<RowAverager> averager_;
    std::unique_ptr<JpegTileDecoder> decoder_;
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
    // The averaging gains from every core; only reads of JPEG tiles through
    // GDAL's block cache stop gaining, as they do for sampled reads.
    const char* compression = dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    plan.maxWorkers = compression != nullptr && std::strstr(compression, "JPEG") != nullptr
                          ? CodecReadWorkers(compression)
                          : std::numeric_limits<size_t>::max();
    // A JPEG-compressed GeoTIFF's reduced-scale tiles are decoded by the
    // parts themselves, on every core.
    if (plan.overview >= 0 && first->GetOverviewCount() == 0 && wholeEdges)
        detail::DecodeTilesWhereGdalWould(dataset, plan.overview + 1, pixelFormat, plan);
    // Every row of the window is decoded once, on its grid.
    double decoded = static_cast<double>(sourcePixels) * first->GetXSize() / plan.gridColumns *
                     first->GetYSize() / plan.gridRows;
    if (plan.overview >= 0) decoded *= plan.tiles ? kTileDecodeCost : kReducedDecodeCost;
    plan.decodeRows = decoded / first->GetXSize();

    // Bands of whole block rows, each taller than the source of two buffer
    // rows so that no buffer row spans three bands; strips of few rows in
    // bands that give every worker a few parts.
    // (Whether the file decodes in order only is asked last: that opens it.)
    const bool single = workers < 2 || !wholeEdges ||
                        sourcePixels < MinSplitSourcePixels(dataset, datasetLock) ||
                        ReadsRowsInOrderOnly(dataset, datasetLock);
    const uint64_t step = plan.blockRows;
    const uint64_t footprint = (uint64_t{static_cast<uint64_t>(gh)} + bh - 1) / bh + 2;
    const bool tiled = blockColumns > 0 && blockColumns < plan.gridColumns;
    uint64_t least = std::max<uint64_t>(2 * footprint, step);
    if (!tiled) least = std::max<uint64_t>(least, gh / (kPartsPerWorker * workers));
    least = (least + step - 1) / step * step;
    std::vector<uint64_t> bounds{0};
    if (!single) {
        const uint64_t top = static_cast<uint64_t>(gy), bottom = top + static_cast<uint64_t>(gh);
        for (uint64_t at = (top + least + step - 1) / step * step; at + least <= bottom;
             at += least)
            bounds.push_back(at - top);
    }
    bounds.push_back(static_cast<uint64_t>(gh));
    const size_t bands = bounds.size() - 1;

    // A band of tiles is cut into runs of columns, where a buffer column
    // ends on a whole source pixel, so that every worker has a few parts and
    // a part's rows stay small; each cut decodes one column of tiles twice.
    std::vector<uint64_t> cuts{0};
    if (!single && tiled) {
        const uint64_t tilesAcross =
            (static_cast<uint64_t>(gw) + static_cast<uint64_t>(blockColumns) - 1) /
            static_cast<uint64_t>(blockColumns);
        const uint64_t rowBytes = RowStride(pixelFormat, static_cast<uint32_t>(gw)) * step;
        uint64_t groups = std::max<uint64_t>((kPartsPerWorker * workers + bands - 1) / bands,
                                             (rowBytes + kChunkBytes - 1) / kChunkBytes);
        groups = std::min<uint64_t>(groups, std::max<uint64_t>(1, tilesAcross / kTilesPerGroup));
        // Buffer columns that end on whole source pixels: multiples of `exact`.
        const uint64_t exact = bw / std::gcd(static_cast<uint64_t>(gw), uint64_t{bw});
        for (uint64_t k = 1; k < groups; ++k) {
            const uint64_t cut = (k * bw / groups + exact / 2) / exact * exact;
            if (cut > cuts.back() && cut < bw) cuts.push_back(cut);
        }
    }
    cuts.push_back(bw);
    plan.columnGroups = cuts.size() - 1;
    const uint64_t sourcePerColumn = static_cast<uint64_t>(gw);
    for (size_t band = 0; band < bands; ++band) {
        const uint64_t s0 = bounds[band], s1 = bounds[band + 1];
        // The buffer rows whose source lies wholly within [s0, s1).
        const uint64_t row0 = (s0 * bh + static_cast<uint64_t>(gh) - 1) / static_cast<uint64_t>(gh);
        const uint64_t row1 = std::max(row0, s1 * bh / static_cast<uint64_t>(gh));
        for (size_t group = 0; group + 1 < cuts.size(); ++group) {
            const uint64_t left = cuts[group] * sourcePerColumn / bw;
            const uint64_t right = cuts[group + 1] * sourcePerColumn / bw;
            plan.parts.push_back({static_cast<uint32_t>(row0), static_cast<uint32_t>(row1),
                                  static_cast<uint32_t>(cuts[group]),
                                  static_cast<uint32_t>(cuts[group + 1]),
                                  {static_cast<double>(gx + static_cast<int64_t>(left)),
                                   static_cast<double>(gy + static_cast<int64_t>(s0)),
                                   static_cast<double>(right - left),
                                   static_cast<double>(s1 - s0)}});
        }
    }
    return true;
}

bool PlanDirectRead(GDALDataset* dataset, RecursiveLock& datasetLock, uint32_t x, uint32_t y,
                    uint32_t w, uint32_t h, uint32_t bw, uint32_t bh, uint32_t pixelFormat,
                    const ImageRendering* rendering, size_t workers, SplitPlan& plan) {
    if (PlanAveragedRead(dataset, datasetLock, x, y, w, h, bw, bh, pixelFormat, rendering,
                         workers, plan))
        return plan.parts.size() > 1;
    return PlanSplitRead(dataset, datasetLock, x, y, w, h, bw, bh, pixelFormat, workers, plan);
}

namespace {

// The parts of `plan` read, each by one worker, and the rows between them
// averaged; with `raw`, the parts read the file's rows themselves, so every
// pixel's bytes are in the file's band order.
bool ReadParts(const std::vector<HelperHandle>& handles, const SplitPlan& plan,
               const PixelBufferInfo& info, const ImageRendering* rendering,
               const RawStrips* raw) {
    try {
        const size_t parts = plan.parts.size();
        const size_t workers = std::min({handles.size(), plan.maxWorkers, parts});
        std::vector<std::unique_ptr<PartReader>> readers(workers);
        readers[0] = std::make_unique<PartReader>(plan, info, rendering, raw);
        // straddles[p]: the buffer row across the top of part p, if any.
        const uint64_t rows = static_cast<uint64_t>(plan.window.ySize), bh = info.height;
        std::vector<Straddle> straddles(parts);
        for (size_t p = plan.columnGroups; p < parts; ++p) {
            const uint64_t top =
                static_cast<uint64_t>(plan.parts[p].window.yOff - plan.window.yOff);
            if (top * bh % rows == 0) continue;
            Straddle& s = straddles[p];
            s.row = static_cast<uint32_t>(top * bh / rows);
            s.first = static_cast<uint32_t>(uint64_t{s.row} * rows / bh);
            s.end = static_cast<uint32_t>(((uint64_t{s.row} + 1) * rows + bh - 1) / bh);
            s.rows.reset(new uint8_t[(s.end - s.first) *
                                     PartReader::PartStride(plan.parts[p], info.pixelFormat)]);
        }
        std::vector<uint8_t> failed(parts, 0);
        const auto reader = [&](size_t worker) -> PartReader& {
            if (!readers[worker])
                readers[worker] = std::make_unique<PartReader>(plan, info, rendering, raw);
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
                if (straddles[part].rows) reader(worker).Finish(part, straddles[part]);
                return true;
            },
            options);
        return true;
    } catch (...) {
        // No memory for the sums, the chunks or the rows kept.
        return false;
    }
}

// Where the parts may read the file's rows themselves: a full-resolution grid
// whose bands are plain 8-bit channels that fill every byte of the pixel,
// stored uncompressed. `offsets` then receives the byte each band fills.
bool DescribeRawSource(const HelperHandle& handle, const SplitPlan& plan,
                       const PixelBufferInfo& info, const ImageRendering* rendering,
                       RawStrips& raw, int offsets[4]) {
    if (plan.overview >= 0 || plan.tiles || (rendering != nullptr && rendering->ChangesPacking()) ||
        !ReadsBandsTogether(*handle.lock, handle.dataset, info.pixelFormat, offsets))
        return false;
    LockGuard guard(*handle.lock);
    return DescribeRawStrips(handle.dataset, raw) &&
           raw.samples == BytesPerPixel(info.pixelFormat);
}

// Each pixel's bytes from the file's band order to the pixel format's.
void OrderChannels(const PixelBufferInfo& info, uint32_t samples, const int offsets[4]) {
    for (uint32_t y = 0; y < info.height; ++y) {
        uint8_t* row = info.scan0 + uint64_t{y} * static_cast<uint64_t>(info.stride);
        PlaceSamples(row, row, info.width, samples, offsets);
    }
}

}  // namespace

bool ReadAveraged(const std::vector<HelperHandle>& handles, const SplitPlan& plan,
                  const PixelBufferInfo& info, const ImageRendering* rendering) {
    if (handles.empty() || plan.parts.empty() || !plan.averaged) return false;
    if (ReadBilevelAveraged(handles[0].dataset, *handles[0].lock, plan, info, rendering))
        return true;
    try {
        RawStrips raw;
        int offsets[4] = {0, 1, 2, 3};
        if (DescribeRawSource(handles[0], plan, info, rendering, raw, offsets)) {
            if (ReadParts(handles, plan, info, rendering, &raw)) {
                OrderChannels(info, raw.samples, offsets);
                return true;
            }
            // Back to the zeros GDAL's reads start from.
            for (uint32_t y = 0; y < info.height; ++y)
                std::memset(info.scan0 + uint64_t{y} * static_cast<uint64_t>(info.stride), 0,
                            static_cast<size_t>(RowStride(info.pixelFormat, info.width)));
        }
    } catch (...) {
        // No memory for the strips' table: GDAL reads the rows.
    }
    return ReadParts(handles, plan, info, rendering, nullptr);
}

}  // namespace vlm
