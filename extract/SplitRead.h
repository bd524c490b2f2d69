// A direct read cut into parts aligned to the file's blocks: the buffer's rows
// and columns grouped by the block row and the run of block columns their
// nearest source pixel falls in, each part one GDAL read with a
// floating-point source window, so that several dataset handles decode at
// once and every block is decoded once whatever the size of GDAL's block
// cache. Each part samples exactly the source pixels the single read would.
#pragma once

#include <gdal_priv.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "VlmGDAL.h"
#include "extract/PackBand.h"
#include "platform/Lock.h"
#include "raster/JpegTiles.h"

namespace vlm {

// Another handle of the same image, with the lock held around its reads.
struct HelperHandle {
    GDALDataset* dataset;
    RecursiveLock* lock;
};

// One part: buffer rows row0 .. row1 - 1 and columns column0 .. column1 - 1,
// read from `window` of the plan's grid.
struct SplitPart {
    uint32_t row0, row1, column0, column1;
    SourceWindow window;
};

// The grid a split read samples (the full-resolution bands, or the overview
// GDAL itself would serve the single read from) and its parts, in the order
// they are best handed out: row by row, left to right.
struct SplitPlan {
    int overview = -1;      // index of band 1's overview read, -1 for full resolution
    size_t maxWorkers = 1;  // handles this file's codec still gains from
    std::vector<SplitPart> parts;
    // The blocks the parts decode, as rows of the full image: a measure of
    // the read's work against the pyramid fill's, which decodes every row.
    // An overview's reduced-scale decoding counts kReducedDecodeCost a block.
    double decodeRows = 0.0;
    // Set when the grid is an overview GDAL makes of a JPEG-compressed
    // GeoTIFF by decoding its tiles at a reduced scale: the parts then decode
    // those tiles themselves, without GDAL's block cache, and sample them as
    // GDAL's read of every band at once samples that overview, from the
    // whole read's `window` on the grid of gridColumns x gridRows.
    std::optional<JpegTileSource> tiles;
    SourceWindow window{};
    int gridColumns = 0;
    int gridRows = 0;
    uint32_t channelOffsets[3] = {0, 0, 0};  // the byte each band fills in a pixel
    // A plan of PlanAveragedRead: `window` holds whole pixels of the grid,
    // averaged into the buffer; each part's window is whole rows of it, and
    // its rows row0 .. row1 - 1 are the buffer rows whose source lies wholly
    // within those (the rows between two parts are averaged afterwards).
    bool averaged = false;
    uint32_t blockRows = 1;  // of the grid: parts and the chunks they read align to them
    // Parts come in bands of rows, each band cut into this many runs of
    // columns that meet on whole source pixels, in the same order in every band.
    size_t columnGroups = 1;
};

// What decoding a JPEG tile at a reduced scale costs against decoding it
// whole (measured with GDAL 3.6 on 20,000 x 15,000 photo-like tiles: about
// 0.34 ms a tile a thread at 1/8 on four handles through GDAL's overview,
// 0.18 ms when the parts decode the tiles themselves, against 0.55 ms whole).
inline constexpr double kReducedDecodeCost = 0.6;
inline constexpr double kTileDecodeCost = 0.35;

// Source windows of fewer full-resolution pixels are read in one piece.
inline constexpr uint64_t kMinSplitSourcePixels = 4000000;
// The same for compressed files, whose blocks take longer to decode than
// threads to start: a window of 800 x 600 already pays.
inline constexpr uint64_t kMinSplitCompressedPixels = 262144;

// The fewest source pixels a read of `dataset` is split from:
// kMinSplitCompressedPixels for a compressed file, else kMinSplitSourcePixels.
uint64_t MinSplitSourcePixels(GDALDataset* dataset, RecursiveLock& datasetLock);

// Plans the read of x, y, w, h of `dataset` into bw x bh pixels of
// `pixelFormat` on up to `workers` handles. False when the read is to be
// done in one piece: a window below MinSplitSourcePixels, fewer than two
// parts, a file whose overview choice the split cannot follow (overviews of
// bands that are not read all at once, a read shrunk on one axis only of a
// file with overviews, a JPEG file read at a reduced scale that does not
// divide its last tiles), or rows or columns whose source a part would not
// sample as the single read does. Holds `datasetLock` around every call into
// the dataset.
bool PlanSplitRead(GDALDataset* dataset, RecursiveLock& datasetLock, uint32_t x, uint32_t y,
                   uint32_t w, uint32_t h, uint32_t bw, uint32_t bh, uint32_t pixelFormat,
                   size_t workers, SplitPlan& plan);

// Whether `dataset`'s blocks can only be decoded in order from the top: a
// GeoTIFF whose image is one compressed strip, which GDAL shows as blocks of
// one row. Several handles would each decode it from its top, and a handle
// asked for rows above its last read fails. Such files are read in one
// piece. Takes `datasetLock`.
bool ReadsRowsInOrderOnly(GDALDataset* dataset, RecursiveLock& datasetLock);

// GeoTIFF strips of at most this many rows serve full-resolution windows
// about as fast as tiles do.
inline constexpr int kMaxRowsOfWindowStrips = 64;

// Whether `dataset` serves full-resolution windows fast from its own file:
// a GeoTIFF in tiles, or in strips of at most kMaxRowsOfWindowStrips rows
// (any codec), but not one that decodes its rows in order only
// (ReadsRowsInOrderOnly). Takes `datasetLock`.
bool ServesFullResolutionWindows(GDALDataset* dataset, RecursiveLock& datasetLock);

// Reads `part` of `plan` through `dataset` (a handle of the planned image,
// its own lock held around each read) into its rows and columns of the
// zero-filled buffer `info` describes, every band as ReadRegionDirect would
// with `rendering` (may be null; an overview's grid takes none). A plan with
// `tiles` decodes them through `decoder` (the calling thread's own; null
// reads through GDAL's overview), and reads the part through GDAL's overview
// only where a tile cannot be decoded.
// False when a read of the part failed (what it wrote is then to be read
// again).
bool ReadSplitPart(GDALDataset* dataset, RecursiveLock& datasetLock, const SplitPlan& plan,
                   const SplitPart& part, const PixelBufferInfo& info,
                   const ImageRendering* rendering = nullptr,
                   JpegTileDecoder* decoder = nullptr);

// The most handles a direct read of a file compressed with `compression`
// (GDAL's COMPRESSION item, null for none) uses, before the host's bound and
// the machine's cores, as measured on 20,000 x 15,000 images: JPEG-in-TIFF
// stops gaining at 4 (more handles wait on GDAL's block cache lock), and so
// does an uncompressed file, whose read is mostly GDAL's own per-block work;
// the other codecs gain up to every core.
size_t CodecReadWorkers(const char* compression);

// The most handles a direct read of `dataset` gains from: CodecReadWorkers
// of its compression, and no more than the machine's cores; every core for
// a JPEG-compressed file, whose reads at a reduced scale decode its tiles
// apart, and for an image whose reads at a reduced scale are `averaged`,
// whose averaging gains from every core whatever the codec (their plans
// still bound the other reads by CodecReadWorkers). Takes `datasetLock`.
size_t DirectReadWorkers(GDALDataset* dataset, RecursiveLock& datasetLock, bool averaged = false);

namespace detail {

// The overview GDAL serves a nearest-neighbour read of x, y, w, h of `band`
// into bw x bh from (-1 for none, counting the hidden overviews of a
// JPEG-compressed GeoTIFF), and the window it reads there.
int NearestOverview(GDALRasterBand* band, int x, int y, int w, int h, int bw, int bh,
                    SourceWindow& onOverview);

// Sets plan.tiles (and plan.channelOffsets, plan.maxWorkers) when the
// overview of factor 2^level GDAL reads `dataset` from is the one it makes
// of a JPEG-compressed GeoTIFF and every band is an 8-bit channel copy of
// its own into `pixelFormat`: the parts then decode the tiles themselves.
void DecodeTilesWhereGdalWould(GDALDataset* dataset, int level, uint32_t pixelFormat,
                               SplitPlan& plan);

// Whether the edge blocks of `band`'s hidden JPEG overview `overview` come
// out whole: GDAL 3.6 decodes a partial last tile column or row at a
// reduced scale from a stream it cuts short, and what fills the rest of such
// an edge block depends on what that handle decoded before it, so reads of
// parts on other handles would not give one read's bytes there.
bool WholeEdgeBlocks(GDALRasterBand* band, GDALRasterBand* overview);

// GDAL's nearest-neighbour sampling, as its RasterIO computes it for a
// window xOff, xSize of `size` source pixels read into `count` buffer
// pixels: the source of buffer row i is (i + 0.5) * xSize / count + xOff
// (plus 1e-10); along a row, the first column's is found the same way and
// each next one by adding xSize / count. Both are truncated into the raster.
std::vector<int> SampledRows(double yOff, double ySize, uint32_t count, int size);
std::vector<int> SampledColumns(double xOff, double xSize, uint32_t count, int size);

// The window of columns first .. first + count - 1 of a read of xOff, xSize
// of a grid `gridColumns` wide into `total` columns, such that GDAL's walk
// over it samples the whole read's columns there: the one that repeats the
// whole read's walk bit for bit, or, where rounding keeps that from being
// met, the nearest that lands on the same pixels. False when none is found.
bool ColumnSubWindow(double xOff, double xSize, uint32_t total, uint32_t first, uint32_t count,
                     int gridColumns, double& subOff, double& subSize);

}  // namespace detail
}  // namespace vlm
