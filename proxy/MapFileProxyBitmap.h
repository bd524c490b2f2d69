// One level of an image's proxy pyramid: a raster in a temporary mapped file,
// its scale against the full image, and the next smaller level it owns.
//
// Ownership: a level owns its file, its mapping and, through `next`, the whole
// chain below it. The cache entry owns the top level.
//
// Threads and locks: builds (BuildProxy, BuildLevel, the fill and the
// downsamplers) run on one thread and hold `lock` of every level from the top
// down to the one being made. `lock` guards the file, the mapping, `valid` and
// `next` while a build or Close runs. `closed` is an atomic flag that MarkClosed
// sets without the lock; the build of this level and of every level below it
// watches it and stops early. Once a chain is published (its build over) it is
// never written again, and the accessors, CopyRegion and iterators read it
// without any lock; the owner must not close it while they run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "VlmGDAL.h"
#include "platform/FileMapping.h"
#include "platform/Lock.h"

namespace Gdiplus {
class Bitmap;
}

namespace vlm {

// Fills `buffer` (rows of RowStride(pixelFormat, bw) bytes, bh rows) with the
// source window x, y, w, h resampled to bw x bh; false when a read of the
// source failed (a damaged or truncated file), which fails the fill. Supplied
// by whoever owns the dataset; it may throw, which ends the build with every
// lock and view released.
using RegionReader = std::function<bool(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t bw,
                                        uint32_t bh, uint32_t pixelFormat, uint8_t* buffer)>;

// Readers for a fill on several threads, each over a dataset handle of its
// own (a GDAL dataset serves one thread at a time), so that bands of rows are
// read and decoded at once. Used only when the level is the full image at
// scale 1, where any split into rows reads the same bytes.
struct FillReaders {
    // One per thread; the first runs on the building thread. Fewer than two:
    // the fill runs on the building thread through BuildProxy's reader.
    std::vector<RegionReader> readers;
    // The source's block height: bands of rows start on multiples of it, so
    // that no block is decoded by two threads, nor twice by BuildProxy's
    // reader when the fill runs on one thread through it (fewer than two
    // readers here).
    uint32_t blockRows = 1;
    // The source's block width, 0 when unknown: a band of whole block rows
    // larger than the fill's band size is read in parts of whole block
    // columns, so that a host read waits for little work in flight.
    uint32_t blockColumns = 0;
    // The height of the blocks of the files the readers read when those are
    // not the source's own (a mosaic's files), 0 when unknown: blocks that
    // tall cut by the bands would be read once per band, so each thread then
    // reads runs of consecutive bands and finds a cut block in its cache.
    uint32_t sourceBlockRows = 0;
};

// Progress of one build: rows filled plus source rows downsampled, over the
// total expected. Written by the building thread, readable from any thread.
// Once BuildProxy has returned, done equals total (at least 1).
struct BuildProgress {
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0};
    // The part of `total` that is the fill of the top level (its rows), the
    // threads the fill runs on, and when the build began and the fill ended
    // (BuildClock nanoseconds; 0 until then).
    std::atomic<uint64_t> fillTotal{0};
    std::atomic<uint32_t> fillThreads{1};
    std::atomic<int64_t> startedAt{0};
    std::atomic<int64_t> filledAt{0};
    // done / total in [0, 1]; 0 before the total is known.
    float Fraction() const;
    // Seconds the build is expected to go on for after `now`, from the rates
    // measured so far: the fill's rows, then the halvings' (whose part,
    // before any is measured, is taken as kHalvingsPerFill of the fill's
    // time). The fill takes most of a build's time but less than half its
    // count, so the count alone would mislead. Negative while the fill has
    // measured nothing.
    double SecondsLeft(int64_t now) const;
    // Seconds one fill thread has taken per row of the full image so far;
    // negative while unknown.
    double SecondsPerRow(int64_t now) const;
};

// The halvings' time as a part of the fill's (measured on photo-like and
// smooth images of 20,000 x 15,000 pixels: the fill is about 80 % of a
// build).
inline constexpr double kHalvingsPerFill = 0.25;

// Steady-clock nanoseconds, the time base of BuildProgress.
int64_t BuildClock();

class MapFileProxyBitmap {
public:
    // Reads "VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation" into MaxViewSize().
    MapFileProxyBitmap();
    // Close().
    virtual ~MapFileProxyBitmap();
    MapFileProxyBitmap(const MapFileProxyBitmap&) = delete;
    MapFileProxyBitmap& operator=(const MapFileProxyBitmap&) = delete;

    // Builds this level as the top of a chain: checks the size against the
    // unpack range settings, makes the file, fills it through `reader` and
    // builds the smaller levels. True once the file was made (even if the fill
    // failed: the level is then not valid), false when no file was made. A
    // level that cannot be completed closes (and so deletes) its file at once,
    // so that a full disk is free again while the image is read directly.
    // `progress` (may be null) must outlive the call.
    // With `parallel` holding two readers or more, the fill of a level at
    // scale 1 runs on that many threads (the building thread and helpers that
    // inherit its priority), writing the same bytes as with one.
    // An image above the unpack maximum (and "VelmoGDALExtPyramidAboveMaxSize"
    // not 0) gets no file here: this level stays not valid, and `next` is the
    // first half level that fits, averaged from the reader's rows with the
    // bytes it would have below a full-resolution level; true then once that
    // level's file was made. Readers of the chain skip this level.
    // `alphaWeighted` makes every smaller level of a PixelFormat32bppARGB
    // chain average colours weighted by alpha (see AlphaWeighted).
    // `fullResolution` false gives an image within the unpack range no
    // full-resolution file either: its pyramid starts at the first half
    // level, averaged from the reader's rows, as above the maximum.
    bool BuildProxy(RegionReader reader, uint32_t pixelFormat, uint32_t fullWidth,
                    uint32_t fullHeight, uint32_t width, uint32_t height,
                    BuildProgress* progress = nullptr, FillReaders parallel = {},
                    bool alphaWeighted = false, bool fullResolution = true);

    // Makes this level's file of width x height pixels (its content zero).
    // False when both sizes are below 128, the size needs more than 32 bits or
    // the system fails; a level whose file was made but not mapped keeps the
    // file until Close. `sourceWidth` and `sourceHeight` play no part.
    bool CreateProxyFile(uint32_t pixelFormat, uint32_t sourceWidth, uint32_t sourceHeight,
                         uint32_t width, uint32_t height);

    // Copies the full image into this level (which has its file) through the
    // reader, in chunks of whole rows of at most MaxViewSize() bytes, one write
    // view per chunk. True when every row was read and written; false when a
    // row does not fit a view, a read or a view fails, or the level was marked
    // closed.
    bool FillFromDataset(uint32_t fullWidth, uint32_t fullHeight);

    // Makes this level (width x height) from `parent` by downsampling, then the
    // chain below it. Always true unless this level was already closed; a
    // level that could not be made is left not valid and ends the chain.
    bool BuildLevel(MapFileProxyBitmap* parent, uint32_t pixelFormat, uint32_t fullWidth,
                    uint32_t fullHeight, uint32_t width, uint32_t height);

    // Marks closed, then releases the file and mapping and destroys the chain
    // below, waiting for a running build to stop. Any number of calls.
    void Close();

    // Lock-free, from any thread while a build runs: marks this level closed
    // and cancels the build of this level and of every level below it (even
    // ones not yet created), so the fill stops after its current chunk and the
    // downsampling after its current row. Never undone.
    void MarkClosed() { closed.store(true, std::memory_order_release); }

    bool IsValid() const { return valid.load(std::memory_order_acquire); }
    uint32_t Width() const { return width; }
    uint32_t Height() const { return height; }
    uint32_t Stride() const { return stride; }
    uint32_t PixelFormat() const { return pixelFormat; }
    double ScaleX() const { return scaleX; }
    double ScaleY() const { return scaleY; }
    uint32_t MaxViewSize() const { return maxViewSize; }
    const MapFileProxyBitmap* Next() const { return next.get(); }
    // The levels made from this one weight colours by alpha, so that fully
    // transparent pixels lend no colour to visible ones. Set on the top level
    // before its build (or by tests on a parent); inherited down the chain.
    bool AlphaWeighted() const { return alphaWeighted; }
    void SetAlphaWeighted(bool weighted) { alphaWeighted = weighted; }
    MapFileProxyBitmap* Next() { return next.get(); }
    bool HasFile() const { return file.IsOpen(); }
    bool HasMapping() const { return mapping.IsValid(); }
    // This level or one above it in a running build was marked closed.
    bool IsClosed() const;
    // Whether the build of this level or of one below it found the
    // temporary disk too full: its files would have taken the volume's free
    // space below the reserve ("VelmoGDALExtTempDiskReserveMB"). For the
    // building thread, or once the build is over.
    bool LackedSpace() const;
    // Whether this level or one below it still has a file (closing the
    // chain then unmaps and deletes something). Once the build is over.
    bool HoldsFiles() const;

    // A new bitmap over a new pixel buffer (AllocatePixelBuffer) holding the
    // rectangle x, y, w, h of this level, rows padded with 0x7F. The caller
    // owns both; `info` describes the buffer. Null on failure: `info` is not
    // touched when the level has no file or rows longer than MaxViewSize();
    // otherwise info.scan0 is left null.
    Gdiplus::Bitmap* CopyRegion(uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                PixelBufferInfo& info);

    // Maps `length` bytes from byte `offset` of the file at the aligned offset
    // below it (`granularity` a multiple of the page size); `*wanted` receives
    // the address of byte `offset` inside the view. Empty view on failure.
    MappedView MapRange(uint64_t offset, uint64_t length, ViewAccess access, uint32_t granularity,
                        uint8_t** wanted) const;

private:
    // The fill of a level at scale 1 in bands of rows, one reader per thread.
    bool FillInBands(uint32_t rowsPerChunk);
    // Closes the mapping and the file, which the system then deletes.
    void ReleaseFile();

    // Makes this level, `halvings` steps of halves below the image, straight
    // from the image's rows through `top`'s readers (the top itself gets no
    // file), then the chain below it. True once the level's file was made.
    bool BuildFromSource(MapFileProxyBitmap* top, uint32_t levelPixelFormat, uint32_t fullWidth,
                         uint32_t fullHeight, uint32_t halvings);
    // Fills this level with the averages of the image's rows; true when
    // every row was written.
    bool FillFromSource(const MapFileProxyBitmap& top, uint32_t fullWidth, uint32_t fullHeight,
                        uint32_t halvings);

    // The end of a build of this level: its scales against the full image,
    // then, when the level is complete, the next smaller level (if
    // `wantNext`) and the valid flag; otherwise no chain below it and no file.
    void FinishBuild(bool complete, bool wantNext, uint32_t levelPixelFormat, uint32_t fullWidth,
                     uint32_t fullHeight, uint32_t levelWidth, uint32_t levelHeight);

    // For the build of this level below `parent`: a close of the levels
    // above is seen through it, and its progress record and thread count
    // are used; neither the parent nor the record is kept past the scope.
    class BelowParent {
    public:
        BelowParent(MapFileProxyBitmap& level, MapFileProxyBitmap* parent);
        ~BelowParent();
        BelowParent(const BelowParent&) = delete;
        BelowParent& operator=(const BelowParent&) = delete;

    private:
        MapFileProxyBitmap& level_;
    };

    TempFile file;        // guarded by lock
    FileMapping mapping;  // guarded by lock; stride x height bytes
    std::atomic<bool> valid{false};
    uint32_t width = 0;
    uint32_t stride = 0;
    uint32_t height = 0;
    uint32_t pixelFormat = 0;
    double scaleX = 0.0;
    double scaleY = 0.0;
    std::atomic<bool> closed{false};
    std::atomic<bool> lackedSpace{false};
    RecursiveLock lock;
    std::unique_ptr<MapFileProxyBitmap> next;  // guarded by lock
    uint32_t maxViewSize = 0;
    // Set on the top level by BuildProxy for the fill.
    RegionReader reader;
    FillReaders parallelReaders;
    BuildProgress* progress = nullptr;
    // Threads a build may use, set by BuildProxy and passed down the chain.
    uint32_t buildThreads = 1;
    bool alphaWeighted = false;
    // The level this one is being made from, for the duration of BuildLevel;
    // read by the building thread only, to see a close of the levels above.
    const MapFileProxyBitmap* buildParent = nullptr;
};

namespace detail {

// A level is made only when one of its sides is at least this long, and a
// chain continues only while both halves of a level would be.
inline constexpr uint32_t kMinProxySide = 128;

// Host settings as used by the pyramid: the 32-bit value taken unsigned and
// rounded up to a multiple of 4 in 32-bit arithmetic ("-1" becomes 0).
uint32_t RoundViewSize(uint32_t value);
uint32_t ReadViewSizeSetting(const wchar_t* key, uint32_t defaultValue);
// "VelmoGDALExtMinImageSizeForUnpack" / "...Max...", read at every call.
uint32_t ReadMinImageSizeForUnpack();
uint32_t ReadMaxImageSizeForUnpack();
// Stride x height of a level's file, without overflow (0 for no pixels).
uint64_t UnpackedSize(uint32_t pixelFormat, uint32_t width, uint32_t height);
// The unpacked size lies inside the (inclusive) unpack range of the settings.
bool UnpackedSizeInRange(uint64_t size);
// The file of a level of this size can be made and mapped: one side at least
// 128, a size of 1 to 4,294,967,295 bytes.
bool ProxyFileAdmitted(uint32_t pixelFormat, uint32_t width, uint32_t height);

// The view offset below `offset` and the distance from it.
struct AlignedOffset {
    uint64_t aligned;
    uint32_t delta;
};
AlignedOffset AlignViewOffset(uint64_t offset, uint32_t granularity);

// The levels a filled top level of width x height leads to, top first, as the
// build makes them; the last entry is not made (made false) when the chain
// ends with a failed level.
struct PlannedLevel {
    uint32_t width;
    uint32_t height;
    bool made;
};
std::vector<PlannedLevel> PlanPyramid(uint32_t pixelFormat, uint32_t width, uint32_t height);
// The same for a level below the top, which always tries the next one.
std::vector<PlannedLevel> PlanChainBelow(uint32_t pixelFormat, uint32_t width, uint32_t height);
// The half of a level of width x height can be downsampled from it and,
// `withFile`, have a file; otherwise it need only have one side of 128.
bool HalfLevelAdmitted(uint32_t pixelFormat, uint32_t width, uint32_t height, bool withFile);

// "VelmoGDALExtPyramidAboveMaxSize", read at every build (default 1): not 0
// lets an image above the unpack maximum start its pyramid lower down.
int32_t ReadPyramidAboveMaxSize();
// The level a pyramid of an image too large for a full-resolution level
// starts at: the first of the repeated integer halves whose file fits the
// unpack maximum, `halvings` steps down. Halvings 0 when there is none: the
// image's halves are below 128, or a half on the way could not be made.
struct FirstLevel {
    uint32_t halvings;
    uint32_t width;
    uint32_t height;
};
FirstLevel FirstLevelThatFits(uint32_t pixelFormat, uint32_t width, uint32_t height);
// The first half level of an image of width x height, with its file: halvings
// 1, or 0 when the halves are below 128 or the level cannot be made.
FirstLevel FirstHalfLevel(uint32_t pixelFormat, uint32_t width, uint32_t height);
// The level `halvings` (1 or more) steps of integer halves below an image of
// width x height, with its file; halvings 0 when there is none.
FirstLevel LevelBelow(uint32_t pixelFormat, uint32_t width, uint32_t height, uint32_t halvings);
// The bytes of the files of a pyramid whose first level is width x height.
uint64_t PyramidBytes(uint32_t pixelFormat, uint32_t width, uint32_t height);
// Whether `bytes` more of temporary files leave the reserve of the temporary
// folder's volume free; true when the volume cannot be measured.
bool LeavesTempDiskReserve(uint64_t bytes);

}  // namespace detail
}  // namespace vlm
