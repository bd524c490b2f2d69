// Block-aligned parts of a direct read: the overview GDAL would read, GDAL's
// own sampling of rows and columns, and parts whose windows repeat it.
#include "extract/SplitRead.h"

#include <gdal_proxy.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "bitmap/PixelFormat.h"
#include "extract/ReadRegionDirect.h"
#include "raster/OpenRasterDataset.h"

namespace vlm {
namespace {

// A part of a file in short blocks spans at least this many source rows.
constexpr uint64_t kMinPartSourceRows = 256;
// GDAL adds this to every sampled coordinate before truncating it.
constexpr double kSampleEpsilon = 1e-10;
// How far a part's window may be moved, in steps of one representable
// double, to make GDAL's walk over it repeat the whole read's.
constexpr int kWindowNudges = 8;

// Band 1 with every overview GetOverview gives counted by GetOverviewCount:
// GeoTIFF hides the implicit overviews of JPEG-compressed files from the
// count except while it serves a read, when it uses them. GDAL's own choice
// of overview, made on this band, is then the one its read makes.
class AllOverviews : public GDALProxyRasterBand {
public:
    explicit AllOverviews(GDALRasterBand* band) : band_(band) {
        nRasterXSize = band->GetXSize();
        nRasterYSize = band->GetYSize();
        eDataType = band->GetRasterDataType();
        band->GetBlockSize(&nBlockXSize, &nBlockYSize);
        while (count_ < 64 && band->GetOverview(count_) != nullptr) ++count_;
    }
    int GetOverviewCount() override { return count_; }
    GDALRasterBand* GetOverview(int i) override { return band_->GetOverview(i); }

protected:
    GDALRasterBand* RefUnderlyingRasterBand() const override { return band_; }

private:
    GDALRasterBand* band_;
    int count_ = 0;
};

// The overview GDAL serves a nearest-neighbour read of x, y, w, h into
// bw x bh from (-1 for none), and the window it reads there.
int ChosenOverview(GDALRasterBand* band, int x, int y, int w, int h, int bw, int bh,
                   const SourceWindow* window, SourceWindow& onOverview) {
    AllOverviews all(band);
    if (all.GetOverviewCount() == 0) return -1;
    GDALRasterIOExtraArg extra;
    INIT_RASTERIO_EXTRA_ARG(extra);
    if (window != nullptr) {
        extra.bFloatingPointWindowValidity = TRUE;
        extra.dfXOff = window->xOff;
        extra.dfYOff = window->yOff;
        extra.dfXSize = window->xSize;
        extra.dfYSize = window->ySize;
    }
    const int level = GDALBandGetBestOverviewLevel2(&all, x, y, w, h, bw, bh, &extra);
    if (level < 0) return -1;
    if (extra.bFloatingPointWindowValidity) {
        onOverview = {extra.dfXOff, extra.dfYOff, extra.dfXSize, extra.dfYSize};
    } else {
        onOverview = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(w),
                      static_cast<double>(h)};
    }
    return level;
}

// Whether some overview of `band` would serve a read of `window` into
// bw x bh, as GDAL rounds it: a part must not be sent to another grid than
// the whole read.
bool PartLeavesGrid(GDALRasterBand* band, const SourceWindow& window, int bw, int bh) {
    int x = 0, y = 0, w = 0, h = 0;
    if (!EnclosingWindow(window, band->GetXSize(), band->GetYSize(), x, y, w, h)) return true;
    if (bw >= w && bh >= h) return false;
    SourceWindow ignored{};
    return ChosenOverview(band, x, y, w, h, bw, bh, &window, ignored) >= 0;
}


int Clamp(double value, int size) {
    return static_cast<int>(std::min(std::max(0.0, value), static_cast<double>(size - 1)));
}

// Runs of consecutive indices whose sampled source falls in the same group
// of `span` source pixels: [start, end) pairs covering 0 .. samples.size().
std::vector<std::pair<uint32_t, uint32_t>> Runs(const std::vector<int>& samples, int span) {
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (uint32_t i = 0; i < samples.size();) {
        const int group = samples[i] / span;
        uint32_t end = i + 1;
        while (end < samples.size() && samples[end] / span == group) ++end;
        runs.emplace_back(i, end);
        i = end;
    }
    return runs;
}

}  // namespace

namespace detail {

bool WholeEdgeBlocks(GDALRasterBand* band, GDALRasterBand* overview) {
    int tileColumns = 0, tileRows = 0, blockColumns = 0, blockRows = 0;
    band->GetBlockSize(&tileColumns, &tileRows);
    overview->GetBlockSize(&blockColumns, &blockRows);
    if (tileColumns <= 0 || tileRows <= 0 || blockColumns <= 0 || blockRows <= 0) return false;
    if (tileColumns % blockColumns != 0 || tileRows % blockRows != 0) return false;
    const int scaleX = tileColumns / blockColumns, scaleY = tileRows / blockRows;
    return band->GetXSize() % tileColumns % scaleX == 0 &&
           band->GetYSize() % tileRows % scaleY == 0;
}

int NearestOverview(GDALRasterBand* band, int x, int y, int w, int h, int bw, int bh,
                    SourceWindow& onOverview) {
    return ChosenOverview(band, x, y, w, h, bw, bh, nullptr, onOverview);
}

void DecodeTilesWhereGdalWould(GDALDataset* dataset, int level, uint32_t pixelFormat,
                               SplitPlan& plan) {
    JpegTileSource source;
    if (!DescribeJpegTiles(dataset, level, source)) return;
    for (int i = 1; i <= 3; ++i) {
        const detail::PackAction action = detail::ChoosePackAction(
            dataset->GetRasterBand(i)->GetColorInterpretation(), pixelFormat, i);
        if (action.kind != detail::PackKind::Channel) return;
        plan.channelOffsets[i - 1] = action.offset;
    }
    plan.tiles = std::move(source);
    // Tiles decoded apart share no lock: every worker gains.
    plan.maxWorkers = std::numeric_limits<size_t>::max();
}

}  // namespace detail

namespace {

// The source pixel GDAL's read of every band at once samples for buffer
// pixel i of `count`, over off, size of a grid of `limit` pixels.
int BlockSample(uint32_t i, double off, double size, uint32_t count, int limit) {
    return Clamp((i + 0.5) * (size / static_cast<double>(count)) + off + kSampleEpsilon, limit);
}

// `part` of a plan with tiles: each tile its pixels sample decoded once, its
// samples copied into the bands' channels. False when a tile cannot be
// decoded; what was written is then written again by the caller's read.
bool ReadTilePart(GDALDataset* dataset, RecursiveLock& datasetLock, const SplitPlan& plan,
                  const SplitPart& part, const PixelBufferInfo& info, JpegTileDecoder& decoder) {
    const JpegTileSource& source = *plan.tiles;
    const int scale = 1 << source.level;
    const int blockColumns = source.tileColumns / scale, blockRows = source.tileRows / scale;
    std::vector<int> rows, columns;
    for (uint32_t r = part.row0; r < part.row1; ++r)
        rows.push_back(BlockSample(r, plan.window.yOff, plan.window.ySize, info.height,
                                   plan.gridRows));
    for (uint32_t c = part.column0; c < part.column1; ++c)
        columns.push_back(BlockSample(c, plan.window.xOff, plan.window.xSize, info.width,
                                      plan.gridColumns));
    const uint32_t pixelBytes = BytesPerPixel(info.pixelFormat);
    std::vector<uint8_t> rgb;
    for (const auto& [row0, row1] : Runs(rows, blockRows)) {
        const int tileY = rows[row0] / blockRows;
        for (const auto& [column0, column1] : Runs(columns, blockColumns)) {
            const int tileX = columns[column0] / blockColumns;
            uint64_t offset = 0, size = 0;
            {
                LockGuard guard(datasetLock);
                // A tile the file lacks reads as zeros, which the buffer holds.
                if (!TileExtent(dataset, tileX, tileY, offset, size)) continue;
            }
            if (!decoder.Decode(offset, size, rgb)) return false;
            if (rows[row1 - 1] - tileY * blockRows >= decoder.Rows() ||
                columns[column1 - 1] - tileX * blockColumns >= decoder.Columns())
                return false;
            for (size_t r = row0; r < row1; ++r) {
                const uint8_t* from = rgb.data() + static_cast<size_t>(rows[r] - tileY * blockRows) *
                                                       decoder.Columns() * 3;
                uint8_t* to = info.scan0 +
                              uint64_t{part.row0 + r} * static_cast<uint64_t>(info.stride) +
                              uint64_t{part.column0} * pixelBytes;
                for (size_t c = column0; c < column1; ++c) {
                    const uint8_t* sample =
                        from + static_cast<size_t>(columns[c] - tileX * blockColumns) * 3;
                    uint8_t* pixel = to + c * pixelBytes;
                    pixel[plan.channelOffsets[0]] = sample[0];
                    pixel[plan.channelOffsets[1]] = sample[1];
                    pixel[plan.channelOffsets[2]] = sample[2];
                }
            }
        }
    }
    return true;
}

}  // namespace

namespace detail {

std::vector<int> SampledRows(double yOff, double ySize, uint32_t count, int size) {
    std::vector<int> rows(count);
    const double step = ySize / static_cast<double>(count);
    for (uint32_t i = 0; i < count; ++i)
        rows[i] = Clamp((static_cast<int>(i) + 0.5) * step + yOff + kSampleEpsilon, size);
    return rows;
}

std::vector<int> SampledColumns(double xOff, double xSize, uint32_t count, int size) {
    std::vector<int> columns(count);
    const double step = xSize / static_cast<double>(count);
    double at = 0.5 * step + xOff + kSampleEpsilon;
    for (uint32_t j = 0; j < count; ++j, at += step) columns[j] = Clamp(at, size);
    return columns;
}

bool ColumnSubWindow(double xOff, double xSize, uint32_t total, uint32_t first, uint32_t count,
                     int gridColumns, double& subOff, double& subSize) {
    if (count == 0 || first + count > total) return false;
    if (first == 0 && count == total) {
        subOff = xOff;
        subSize = xSize;
        return true;
    }
    const std::vector<int> whole = SampledColumns(xOff, xSize, total, gridColumns);
    const std::vector<int> wanted(whole.begin() + first, whole.begin() + first + count);
    const double step = xSize / static_cast<double>(total);
    double at = 0.5 * step + xOff + kSampleEpsilon;
    for (uint32_t j = 0; j < first; ++j) at += step;
    // The window that starts GDAL's walk where the whole read's is at column
    // `first`, with the same step; where rounding keeps that from being met
    // exactly, the nearest windows whose walk still lands on the same pixels.
    const double baseSize = step * count;
    const double baseOff = at - kSampleEpsilon - 0.5 * step;
    double sizeBelow = baseSize, sizeAbove = baseSize;
    for (int i = 0; i <= kWindowNudges; ++i) {
        for (double size : {sizeBelow, sizeAbove}) {
            double offBelow = baseOff, offAbove = baseOff;
            for (int k = 0; k <= kWindowNudges; ++k) {
                for (double off : {offBelow, offAbove}) {
                    if (off >= 0.0 && size > 0.0 &&
                        SampledColumns(off, size, count, gridColumns) == wanted) {
                        subOff = off;
                        subSize = size;
                        return true;
                    }
                }
                offBelow = std::nextafter(offBelow, -INFINITY);
                offAbove = std::nextafter(offAbove, INFINITY);
            }
        }
        sizeBelow = std::nextafter(sizeBelow, -INFINITY);
        sizeAbove = std::nextafter(sizeAbove, INFINITY);
    }
    return false;
}

}  // namespace detail

size_t CodecReadWorkers(const char* compression) {
    if (compression == nullptr || std::strstr(compression, "JPEG") != nullptr) return 4;
    return std::numeric_limits<size_t>::max();
}

uint64_t MinSplitSourcePixels(GDALDataset* dataset, RecursiveLock& datasetLock) {
    if (dataset == nullptr) return kMinSplitSourcePixels;
    LockGuard guard(datasetLock);
    const char* compression = dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    return compression != nullptr && std::strcmp(compression, "NONE") != 0
               ? kMinSplitCompressedPixels
               : kMinSplitSourcePixels;
}

size_t DirectReadWorkers(GDALDataset* dataset, RecursiveLock& datasetLock, bool averaged) {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    if (dataset == nullptr) return 1;
    if (averaged) return cores;
    LockGuard guard(datasetLock);
    const char* compression = dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    // A JPEG-in-TIFF read at a reduced scale decodes its tiles apart, on
    // every core; its other reads still use CodecReadWorkers of the handles.
    if (compression != nullptr && std::strstr(compression, "JPEG") != nullptr) return cores;
    return std::min(cores, CodecReadWorkers(compression));
}

bool PlanSplitRead(GDALDataset* dataset, RecursiveLock& datasetLock, uint32_t x, uint32_t y,
                   uint32_t w, uint32_t h, uint32_t bw, uint32_t bh, uint32_t pixelFormat,
                   size_t workers, SplitPlan& plan) {
    plan = SplitPlan{};
    if (dataset == nullptr || workers < 2 || w == 0 || h == 0 || bw == 0 || bh == 0) return false;
    // Smaller windows do not pay for the threads.
    if (uint64_t{w} * h < MinSplitSourcePixels(dataset, datasetLock)) return false;
    if (x > INT_MAX || y > INT_MAX || w > INT_MAX || h > INT_MAX || bw > INT_MAX || bh > INT_MAX)
        return false;
    // Handles of a file decoded from its top would each decode it again.
    if (ReadsRowsInOrderOnly(dataset, datasetLock)) return false;
    const bool together = ReadsBandsTogether(datasetLock, dataset, pixelFormat);
    LockGuard guard(datasetLock);
    GDALRasterBand* first = dataset->GetRasterBand(1);
    if (first == nullptr) return false;
    const int ix = static_cast<int>(x), iy = static_cast<int>(y);
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    const int ibw = static_cast<int>(bw), ibh = static_cast<int>(bh);
    plan.maxWorkers = CodecReadWorkers(dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"));

    // The grid the single read samples, and its window there.
    GDALRasterBand* grid = first;
    SourceWindow window{static_cast<double>(x), static_cast<double>(y), static_cast<double>(w),
                        static_cast<double>(h)};
    const bool hasOverviews = first->GetOverview(0) != nullptr;
    if (hasOverviews) {
        // GeoTIFF looks for an overview only when both axes shrink (and then
        // sees the hidden JPEG ones too); a read shrunk on one axis reaches
        // the visible overviews through GDAL's generic band read instead.
        const bool bothShrink = ibw < iw && ibh < ih;
        if (!bothShrink && (ibw < iw || ibh < ih) && first->GetOverviewCount() > 0) return false;
        if (bothShrink) {
            SourceWindow onOverview{};
            plan.overview = ChosenOverview(first, ix, iy, iw, ih, ibw, ibh, nullptr, onOverview);
            if (plan.overview >= 0) {
                // Only reads of every band at once follow the dataset's choice
                // here; band reads would each make their own.
                if (!together) return false;
                grid = first->GetOverview(plan.overview);
                if (grid == nullptr || grid->GetDataset() == nullptr) return false;
                window = onOverview;
                // An overview that has overviews of its own would choose again.
                if (grid->GetOverview(0) != nullptr) return false;
                if (first->GetOverviewCount() == 0) {
                    if (!detail::WholeEdgeBlocks(first, grid)) return false;
                    detail::DecodeTilesWhereGdalWould(dataset, plan.overview + 1, pixelFormat,
                                                      plan);
                }
            }
        }
    }
    // At full scale a JPEG file's tiles decode straight into the bitmap too,
    // with the bytes of the GeoTIFF driver's own decoding.
    if (grid == first && ibw == iw && ibh == ih)
        detail::DecodeTilesWhereGdalWould(dataset, 0, pixelFormat, plan);
    const int gridColumns = grid->GetXSize(), gridRows = grid->GetYSize();
    plan.window = window;
    plan.gridColumns = gridColumns;
    plan.gridRows = gridRows;
    int blockColumns = 0, blockRows = 0;
    grid->GetBlockSize(&blockColumns, &blockRows);
    if (blockColumns <= 0 || blockRows <= 0) return false;

    // Rows in runs of block rows; columns in runs of as many block columns
    // as keep every worker's blocks of all bands well inside GDAL's cache,
    // since a pixel-interleaved file's bands are read one after another.
    const std::vector<int> rows = detail::SampledRows(window.yOff, window.ySize, bh, gridRows);
    const std::vector<int> columns =
        detail::SampledColumns(window.xOff, window.xSize, bw, gridColumns);
    const uint64_t blockBytes =
        uint64_t{static_cast<uint64_t>(blockColumns)} * static_cast<uint64_t>(blockRows) *
        static_cast<uint64_t>(std::max(dataset->GetRasterCount(), 1)) *
        static_cast<uint64_t>(GDALGetDataTypeSizeBytes(grid->GetRasterDataType()));
    const uint64_t cacheBytes = static_cast<uint64_t>(std::max<GIntBig>(GDALGetCacheMax64(), 1));
    const size_t used = std::min(workers, plan.maxWorkers);
    uint64_t groupBlocks =
        std::max<uint64_t>(1, cacheBytes / (4 * used) / std::max<uint64_t>(blockBytes, 1));
    // Short blocks (strips of a few rows) are taken several block rows to a
    // part, up to kMinPartSourceRows source rows, as long as every worker
    // still has parts: each GDAL read has a cost of its own.
    const uint64_t wanted = 4 * used;
    uint64_t rowBlocks =
        std::max<uint64_t>(1, kMinPartSourceRows / static_cast<uint64_t>(blockRows));
    if (rowBlocks > 1) {
        const uint64_t spanned =
            static_cast<uint64_t>(rows.back() / blockRows - rows.front() / blockRows) + 1;
        rowBlocks = std::min(rowBlocks, std::max<uint64_t>(1, spanned / wanted));
    }
    const auto rowRuns = Runs(rows, static_cast<int>(std::min<uint64_t>(
                                        rowBlocks * static_cast<uint64_t>(blockRows), INT_MAX)));
    // Few block rows: narrower runs of columns, so that every worker has parts.
    const uint64_t blocksAcross =
        static_cast<uint64_t>(gridColumns + blockColumns - 1) / blockColumns;
    if (rowRuns.size() < wanted) {
        const uint64_t across = (wanted + rowRuns.size() - 1) / rowRuns.size();
        groupBlocks = std::min(groupBlocks, std::max<uint64_t>(1, blocksAcross / across));
    }
    const int span = static_cast<int>(
        std::min<uint64_t>(groupBlocks * static_cast<uint64_t>(blockColumns), INT_MAX));
    std::vector<std::pair<uint32_t, uint32_t>> columnRuns = Runs(columns, span);
    // Each run of columns gets a window whose walk repeats the whole read's;
    // a run that cannot is joined to the one before it.
    struct ColumnPart {
        uint32_t column0, column1;
        double xOff, xSize;
    };
    std::vector<ColumnPart> columnParts;
    for (const auto& [start, end] : columnRuns) {
        double off = 0.0, size = 0.0;
        if (detail::ColumnSubWindow(window.xOff, window.xSize, bw, start, end - start, gridColumns,
                                    off, size)) {
            columnParts.push_back({start, end, off, size});
            continue;
        }
        // Joined to the previous part, whose start is kept.
        if (columnParts.empty()) return false;
        ColumnPart& previous = columnParts.back();
        if (!detail::ColumnSubWindow(window.xOff, window.xSize, bw, previous.column0,
                                     end - previous.column0, gridColumns, off, size))
            return false;
        previous = {previous.column0, end, off, size};
    }

    const auto edge = [&](uint32_t r) {
        if (r == 0) return window.yOff;
        if (r == bh) return window.yOff + window.ySize;
        return window.yOff + static_cast<double>(r) * window.ySize / static_cast<double>(bh);
    };
    for (const auto& [row0, row1] : rowRuns) {
        const double top = edge(row0), size = edge(row1) - edge(row0);
        if (detail::SampledRows(top, size, row1 - row0, gridRows) !=
            std::vector<int>(rows.begin() + row0, rows.begin() + row1))
            return false;
        for (const ColumnPart& part : columnParts) {
            plan.parts.push_back(
                {row0, row1, part.column0, part.column1, {part.xOff, top, part.xSize, size}});
        }
    }
    if (plan.parts.size() < 2) return false;
    // The blocks each part decodes: its block row, and the block columns its
    // columns sample.
    double decodedPixels = 0.0;
    for (const SplitPart& part : plan.parts) {
        int blocks = 0;
        for (uint32_t c = part.column0, last = UINT32_MAX; c < part.column1; ++c) {
            const uint32_t block = static_cast<uint32_t>(columns[c] / blockColumns);
            if (block != last) ++blocks;
            last = block;
        }
        decodedPixels += static_cast<double>(blocks) * blockColumns * blockRows;
    }
    const double fullColumns = first->GetXSize(), fullRows = first->GetYSize();
    decodedPixels *= fullColumns / gridColumns * (fullRows / gridRows);
    if (plan.overview >= 0) decodedPixels *= plan.tiles ? kTileDecodeCost : kReducedDecodeCost;
    plan.decodeRows = decodedPixels / fullColumns;
    // A part must not be served from another grid than the whole read.
    if (hasOverviews || plan.overview >= 0) {
        for (const SplitPart& part : plan.parts) {
            if (PartLeavesGrid(grid, part.window, static_cast<int>(part.column1 - part.column0),
                               static_cast<int>(part.row1 - part.row0)))
                return false;
        }
    }
    return true;
}

namespace {

// Band 1 of `dataset` when it is a GeoTIFF, else null; with its lock held.
GDALRasterBand* GeoTiffBand(GDALDataset* dataset) {
    GDALDriver* driver = dataset->GetDriver();
    if (driver == nullptr || std::strcmp(driver->GetDescription(), "GTiff") != 0) return nullptr;
    return dataset->GetRasterBand(1);
}

}  // namespace

bool ReadsRowsInOrderOnly(GDALDataset* dataset, RecursiveLock& datasetLock) {
    if (dataset == nullptr) return false;
    LockGuard guard(datasetLock);
    GDALRasterBand* band = GeoTiffBand(dataset);
    if (band == nullptr) return false;
    const char* compression = dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    if (compression == nullptr || std::strcmp(compression, "NONE") == 0) return false;
    int blockColumns = 0, blockRows = 0;
    band->GetBlockSize(&blockColumns, &blockRows);
    if (blockRows != 1 || blockColumns != band->GetXSize() || band->GetYSize() < 2) return false;
    // Rows of a file stored as one strip have no offsets of their own: the
    // second row's block is not in the file's strip table. Asked of a handle
    // of its own, since asking a handle that has read rows of such a file
    // leaves its later reads failing.
    GDALDataset* probe = GDALDataset::Open(dataset->GetDescription(),
                                           GDAL_OF_RASTER | GDAL_OF_READONLY);
    if (probe == nullptr) return false;
    // Nothing of it is ever written beside the host's file.
    detail::KeepChangesInMemory(probe);
    GDALRasterBand* probed = probe->GetRasterBand(1);
    const bool oneStrip =
        probed != nullptr && probed->GetMetadataItem("BLOCK_OFFSET_0_1", "TIFF") == nullptr;
    GDALClose(probe);
    return oneStrip;
}

bool ServesFullResolutionWindows(GDALDataset* dataset, RecursiveLock& datasetLock) {
    if (dataset == nullptr || ReadsRowsInOrderOnly(dataset, datasetLock)) return false;
    LockGuard guard(datasetLock);
    GDALRasterBand* band = GeoTiffBand(dataset);
    if (band == nullptr) return false;
    int blockColumns = 0, blockRows = 0;
    band->GetBlockSize(&blockColumns, &blockRows);
    if (blockColumns <= 0 || blockRows <= 0) return false;
    return blockColumns < band->GetXSize() || blockRows <= kMaxRowsOfWindowStrips;
}

bool ReadSplitPart(GDALDataset* dataset, RecursiveLock& datasetLock, const SplitPlan& plan,
                   const SplitPart& part, const PixelBufferInfo& info,
                   const ImageRendering* rendering, JpegTileDecoder* decoder) {
    if (dataset == nullptr) return false;
    if (plan.tiles && decoder != nullptr &&
        ReadTilePart(dataset, datasetLock, plan, part, info, *decoder))
        return true;
    PixelBufferInfo target = info;
    target.scan0 = info.scan0 + uint64_t{part.row0} * static_cast<uint64_t>(info.stride) +
                   uint64_t{part.column0} * BytesPerPixel(info.pixelFormat);
    target.width = part.column1 - part.column0;
    target.height = part.row1 - part.row0;
    GDALDataset* readFrom = dataset;
    if (plan.overview >= 0) {
        LockGuard guard(datasetLock);
        GDALRasterBand* first = dataset->GetRasterBand(1);
        GDALRasterBand* overview = first != nullptr ? first->GetOverview(plan.overview) : nullptr;
        readFrom = overview != nullptr ? overview->GetDataset() : nullptr;
        if (readFrom == nullptr) return false;
    }
    // An overview's bands are read all at once into the image's channels.
    return PackRegion(dataset, datasetLock, target, 0, 0, 0, 0, rendering, readFrom, &part.window);
}

}  // namespace vlm
