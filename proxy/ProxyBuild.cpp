// Building a pyramid from its top: the size decision, the fill of the
// full-resolution level through the region reader, the start of the chain.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "platform/HostSettings.h"
#include "proxy/LevelCascade.h"
#include "proxy/MapFileProxyBitmap.h"
#include "proxy/WorkQueue.h"

namespace vlm {

namespace {

constexpr int32_t kDefaultMinImageSizeForUnpack = 78905344;
// 2,147,483,648 does not fit a signed 32-bit setting; its 32-bit pattern
// (0x80000000) does, and reads back as 2^31 once taken unsigned.
constexpr int32_t kDefaultMaxImageSizeForUnpack = std::numeric_limits<int32_t>::min();
// Bands of rows are aligned to the source's blocks only while one block row
// stays this small; a file of a few huge strips is read in chunks instead.
constexpr uint64_t kMaxAlignedBandBytes = 32u << 20;
// The parallel fill's units hold at most this many bytes of the level (a
// band of rows, or of a file in blocks a part of a block row in whole block
// columns): a host read pauses the build between units only, and the units
// the build's threads are in the middle of when it begins run beside it to
// their end.
constexpr uint64_t kMaxFillBandBytes = 2u << 20;
// The same for the fill of a level from the image's own rows, which keeps
// only the band of source rows and the band of level rows it makes.
constexpr uint64_t kMaxAlignedSourceBandBytes = 64u << 20;
// A fill whose bands cut its files' blocks gives each thread about this many
// runs of consecutive bands.
constexpr size_t kRunsPerFillThread = 4;

// A fill's threads write their rows into the level's file one at a time: the
// kernel holds the file's lock while it copies the rows (and clears the new
// pages they land on), and threads that meet it there spin on it instead of
// sleeping (a fifth of a mosaic build's samples in perf, and slower to ready).
bool WriteInTurn(std::mutex& turn, const FileMapping& mapping, uint64_t offset,
                 const uint8_t* data, uint64_t length) {
    std::lock_guard<std::mutex> guard(turn);
    return mapping.Write(offset, data, length);
}

// `rows` rounded down to whole block rows, and at least one block row, while
// a block row of `rowBytes` a row stays within `maxBytes`; `rows` otherwise.
uint64_t AlignedToBlockRows(uint64_t rows, uint32_t blockRows, uint64_t rowBytes,
                            uint64_t maxBytes) {
    if (blockRows < 2 || uint64_t{blockRows} * rowBytes > maxBytes) return rows;
    return std::max<uint64_t>(blockRows, rows / blockRows * blockRows);
}

// Truncates a source coordinate towards zero into the 32-bit range; rounding
// drift of the chunk arithmetic must not turn into an out-of-range conversion.
uint32_t TruncateCoordinate(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

}  // namespace

float BuildProgress::Fraction() const {
    const uint64_t all = total.load(std::memory_order_relaxed);
    if (all == 0) return 0.0f;
    const uint64_t finished = std::min(done.load(std::memory_order_relaxed), all);
    return static_cast<float>(static_cast<double>(finished) / static_cast<double>(all));
}

int64_t BuildClock() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double BuildProgress::SecondsPerRow(int64_t now) const {
    const int64_t started = startedAt.load();
    if (started == 0) return -1.0;
    const int64_t filled = filledAt.load();
    const uint64_t rows = std::min(done.load(), fillTotal.load());
    const double elapsed = static_cast<double>((filled != 0 ? filled : now) - started) * 1e-9;
    if (rows == 0 || !(elapsed > 0.0)) return -1.0;
    return elapsed * fillThreads.load() / static_cast<double>(rows);
}

double BuildProgress::SecondsLeft(int64_t now) const {
    const int64_t started = startedAt.load();
    if (started == 0) return -1.0;
    const int64_t filled = filledAt.load();
    const uint64_t fillRows = fillTotal.load();
    const uint64_t finished = done.load();
    if (filled == 0) {
        const uint64_t rows = std::min(finished, fillRows);
        const double elapsed = static_cast<double>(now - started) * 1e-9;
        if (rows == 0 || !(elapsed > 0.0)) return -1.0;
        const double fillTime = elapsed * static_cast<double>(fillRows) / static_cast<double>(rows);
        return fillTime - elapsed + kHalvingsPerFill * fillTime;
    }
    const double fillTime = static_cast<double>(filled - started) * 1e-9;
    const double halving = static_cast<double>(now - filled) * 1e-9;
    const uint64_t halvingDone = finished > fillRows ? finished - fillRows : 0;
    const uint64_t all = total.load();
    const uint64_t halvingTotal = all > fillRows ? all - fillRows : 0;
    if (halvingDone >= halvingTotal) return 0.0;
    if (halvingDone > 0 && halving > 0.0)
        return halving * static_cast<double>(halvingTotal - halvingDone) /
               static_cast<double>(halvingDone);
    return std::max(0.0, kHalvingsPerFill * fillTime - halving);
}

bool MapFileProxyBitmap::BuildProxy(RegionReader regionReader, uint32_t levelPixelFormat,
                                    uint32_t fullWidth, uint32_t fullHeight, uint32_t levelWidth,
                                    uint32_t levelHeight, BuildProgress* buildProgress,
                                    FillReaders parallel, bool weightByAlpha,
                                    bool fullResolution) {
    LockGuard guard(lock);
    // The reader may hold the dataset: it is dropped when the build ends, and
    // the progress record reads as finished however the build ended.
    struct BuildScope {
        MapFileProxyBitmap& level;
        BuildProgress* record;
        ~BuildScope() {
            level.reader = nullptr;
            level.parallelReaders = FillReaders{};
            level.buildThreads = 1;
            level.progress = nullptr;
            if (record != nullptr) {
                const uint64_t all = std::max<uint64_t>(record->total.load(), 1);
                record->total.store(all);
                record->done.store(all);
            }
        }
    } buildScope{*this, buildProgress};

    if (IsClosed()) return false;
    if (levelWidth < detail::kMinProxySide && levelHeight < detail::kMinProxySide) return false;
    const uint64_t size = detail::UnpackedSize(levelPixelFormat, levelWidth, levelHeight);
    // An image too large for a level of its own starts its pyramid at the
    // first half-resolution level that fits, filled from its rows directly.
    detail::FirstLevel first{0, 0, 0};
    if (!detail::UnpackedSizeInRange(size)) {
        if (fullWidth != levelWidth || fullHeight != levelHeight ||
            size < detail::ReadMinImageSizeForUnpack() || detail::ReadPyramidAboveMaxSize() == 0)
            return false;
        first = detail::FirstLevelThatFits(levelPixelFormat, levelWidth, levelHeight);
        if (first.halvings == 0) return false;
    } else if (!fullResolution && fullWidth == levelWidth && fullHeight == levelHeight) {
        // The file serves full-resolution windows itself: the pyramid starts
        // at half resolution, without a copy of the image.
        first = detail::FirstHalfLevel(levelPixelFormat, levelWidth, levelHeight);
        if (first.halvings == 0) return false;
    }

    // The whole pyramid's files must leave the temporary disk's reserve free:
    // where they would not, it starts further down; where none fits, nothing
    // is made and the build waits for space (LackedSpace).
    for (;;) {
        const uint32_t startWidth = first.halvings == 0 ? levelWidth : first.width;
        const uint32_t startHeight = first.halvings == 0 ? levelHeight : first.height;
        if (detail::LeavesTempDiskReserve(
                detail::PyramidBytes(levelPixelFormat, startWidth, startHeight)))
            break;
        const detail::FirstLevel lower =
            fullWidth == levelWidth && fullHeight == levelHeight
                ? detail::LevelBelow(levelPixelFormat, levelWidth, levelHeight, first.halvings + 1)
                : detail::FirstLevel{0, 0, 0};
        if (lower.halvings == 0) {
            lackedSpace.store(true);
            return false;
        }
        first = lower;
    }

    reader = std::move(regionReader);
    alphaWeighted = weightByAlpha;
    parallelReaders = std::move(parallel);
    buildThreads = static_cast<uint32_t>(std::max<size_t>(parallelReaders.readers.size(), 1));
    progress = buildProgress;
    if (progress != nullptr) {
        // Rows filled (or, from the source, read), then the parents' rows of
        // every level downsampled.
        const std::vector<detail::PlannedLevel> plan =
            first.halvings == 0
                ? detail::PlanPyramid(levelPixelFormat, levelWidth, levelHeight)
                : detail::PlanChainBelow(levelPixelFormat, first.width, first.height);
        uint64_t expected = levelHeight;
        for (size_t i = 1; i < plan.size(); ++i) {
            if (plan[i].made) expected += plan[i - 1].height;
        }
        progress->done.store(0);
        progress->total.store(expected);
        progress->fillTotal.store(levelHeight);
        progress->fillThreads.store(buildThreads);
        progress->filledAt.store(0);
        progress->startedAt.store(BuildClock());
    }

    if (first.halvings != 0) {
        // This level stays without a file; its scale is still the image's.
        FinishBuild(false, false, levelPixelFormat, fullWidth, fullHeight, levelWidth,
                    levelHeight);
        next = std::make_unique<MapFileProxyBitmap>();
        return next->BuildFromSource(this, levelPixelFormat, fullWidth, fullHeight,
                                     first.halvings);
    }

    if (!CreateProxyFile(levelPixelFormat, fullWidth, fullHeight, levelWidth, levelHeight)) {
        ReleaseFile();
        return false;
    }
    // The top starts the chain only when both halves are large enough.
    const bool filled = FillFromDataset(fullWidth, fullHeight);
    if (progress != nullptr) progress->filledAt.store(BuildClock());
    const bool wantNext =
        levelWidth / 2 >= detail::kMinProxySide && levelHeight / 2 >= detail::kMinProxySide;
    FinishBuild(filled, wantNext, levelPixelFormat, fullWidth, fullHeight, levelWidth, levelHeight);
    return true;
}

bool MapFileProxyBitmap::FillFromDataset(uint32_t fullWidth, uint32_t fullHeight) {
    LockGuard guard(lock);
    if (stride > maxViewSize) return false;
    const uint64_t chunk = std::min<uint64_t>(uint64_t{stride} * height, maxViewSize);
    if (chunk == 0) return false;
    const uint32_t rowsPerChunk = static_cast<uint32_t>(chunk / stride);

    if (parallelReaders.readers.size() >= 2 && fullWidth == width && fullHeight == height)
        return FillInBands(rowsPerChunk);

    const double ratio = static_cast<double>(height) / static_cast<double>(fullHeight);
    const double sourceRowsPerChunk = rowsPerChunk / ratio;
    // Each chunk is read into one buffer reused for the whole fill and then
    // written through the file: filling fresh pages of a reserved file through
    // a view costs a zeroing fault per page, several times the cost of the write.
    std::vector<uint8_t> chunkBuffer(chunk);
    double sourceY = 0.0;
    uint32_t row = 0;
    while (row < height) {
        const uint32_t rows = std::min(height - row, rowsPerChunk);
        const double sourceRows =
            std::min(static_cast<double>(fullHeight) - sourceY, sourceRowsPerChunk);
        const uint64_t bytes = uint64_t{stride} * rows;
        if (reader) {
            // A pyramid is made only of what the source gave: rows of a read
            // that failed would be published as the image.
            if (!reader(0, TruncateCoordinate(sourceY), fullWidth, TruncateCoordinate(sourceRows),
                        width, rows, pixelFormat, chunkBuffer.data()))
                return false;
        } else {
            std::fill_n(chunkBuffer.begin(), bytes, uint8_t{0});
        }
        if (!mapping.Write(uint64_t{stride} * row, chunkBuffer.data(), bytes) || IsClosed())
            return false;
        if (progress != nullptr) progress->done.fetch_add(rows, std::memory_order_relaxed);
        row += rowsPerChunk;
        sourceY += sourceRowsPerChunk;
    }
    return true;
}

bool MapFileProxyBitmap::FillInBands(uint32_t rowsPerChunk) {
    // At scale 1 every reader call is a plain copy of its rows and columns,
    // so the split into bands and parts does not change a byte.
    const uint64_t shortRows =
        std::min<uint64_t>(rowsPerChunk, std::max<uint64_t>(1, kMaxFillBandBytes / stride));
    const uint32_t bandRows = static_cast<uint32_t>(std::min<uint64_t>(
        AlignedToBlockRows(shortRows, parallelReaders.blockRows, stride, kMaxAlignedBandBytes),
        height));
    const uint32_t bands = (height + bandRows - 1) / bandRows;
    // A band still larger than that (a block row) is read in parts of whole
    // block columns, which the last of them to end writes as one band.
    const uint64_t bandBytes = uint64_t{stride} * bandRows;
    const uint32_t blockColumns = parallelReaders.blockColumns;
    uint32_t partColumns = width;
    if (bandBytes > kMaxFillBandBytes && blockColumns > 0 && blockColumns < width) {
        const uint64_t wanted = (bandBytes + kMaxFillBandBytes - 1) / kMaxFillBandBytes;
        const uint64_t columns = (width + wanted - 1) / wanted;
        partColumns = static_cast<uint32_t>(std::min<uint64_t>(
            width, (columns + blockColumns - 1) / blockColumns * blockColumns));
    }
    const uint32_t parts = (width + partColumns - 1) / partColumns;
    const uint64_t units = uint64_t{bands} * parts;
    const size_t threads = static_cast<size_t>(
        std::min<uint64_t>(parallelReaders.readers.size(), units));
    const uint32_t pixelBytes = BytesPerPixel(pixelFormat);

    // One buffer per worker, allocated by the worker that uses it; bands read
    // in parts also have a band buffer while their parts are in progress (no
    // more of them than workers), kept for the next bands.
    std::vector<std::vector<uint8_t>> buffers(threads);
    struct PartedBand {
        std::vector<uint8_t> rows;
        uint32_t partsLeft = 0;
    };
    std::mutex partedMutex;
    std::mutex writeMutex;  // WriteInTurn
    std::map<size_t, PartedBand> parted;       // partedMutex
    std::vector<std::vector<uint8_t>> spare;   // partedMutex
    // The helpers inherit the building thread's lowered priority.
    WorkQueueOptions options;
    options.pauseForHostReads = true;
    options.cancelled = [this] { return IsClosed(); };
    options.threadName = "vlm-fill";
    return RunWorkQueue(
        threads, static_cast<size_t>(units),
        [&](size_t worker, size_t unit) {
            const size_t band = unit / parts;
            const uint32_t part = static_cast<uint32_t>(unit % parts);
            const uint32_t row = static_cast<uint32_t>(band) * bandRows;
            const uint32_t rows = std::min(height - row, bandRows);
            const uint32_t column = part * partColumns;
            const uint32_t columns = std::min(width - column, partColumns);
            const uint64_t partStride = RowStride(pixelFormat, columns);
            std::vector<uint8_t>& buffer = buffers[worker];
            if (buffer.empty()) buffer.resize(RowStride(pixelFormat, partColumns) * bandRows);
            // A band that could not be read fails the fill, as in one piece.
            if (!parallelReaders.readers[worker](column, row, columns, rows, columns, rows,
                                                 pixelFormat, buffer.data()))
                return false;
            const uint8_t* written = buffer.data();
            std::vector<uint8_t> whole;
            if (parts > 1) {
                uint8_t* target = nullptr;
                {
                    std::lock_guard<std::mutex> guard(partedMutex);
                    auto [at, fresh] = parted.try_emplace(band);
                    if (fresh) {
                        at->second.partsLeft = parts;
                        if (!spare.empty()) {
                            at->second.rows = std::move(spare.back());
                            spare.pop_back();
                        } else {
                            at->second.rows.assign(bandBytes, 0);
                        }
                    }
                    target = at->second.rows.data();
                }
                // Disjoint columns of the band: no lock while copying.
                for (uint32_t r = 0; r < rows; ++r)
                    std::copy_n(buffer.data() + partStride * r, uint64_t{columns} * pixelBytes,
                                target + uint64_t{stride} * r + uint64_t{column} * pixelBytes);
                {
                    std::lock_guard<std::mutex> guard(partedMutex);
                    const auto at = parted.find(band);
                    if (--at->second.partsLeft != 0) return !IsClosed();
                    whole = std::move(at->second.rows);
                    parted.erase(at);
                }
                written = whole.data();
            }
            const bool ok =
                WriteInTurn(writeMutex, mapping, uint64_t{stride} * row, written,
                            uint64_t{stride} * rows) &&
                !IsClosed();
            if (!whole.empty()) {
                std::lock_guard<std::mutex> guard(partedMutex);
                spare.push_back(std::move(whole));
            }
            if (!ok) return false;
            if (progress != nullptr) progress->done.fetch_add(rows, std::memory_order_relaxed);
            return true;
        },
        options);
}

bool MapFileProxyBitmap::BuildFromSource(MapFileProxyBitmap* top, uint32_t levelPixelFormat,
                                         uint32_t fullWidth, uint32_t fullHeight,
                                         uint32_t halvings) {
    LockGuard guard(lock);
    const BelowParent below(*this, top);
    if (IsClosed()) return false;

    LevelCascade sizes;
    if (!sizes.Init(levelPixelFormat, fullWidth, fullHeight, halvings)) return false;
    const uint32_t levelWidth = sizes.Width();
    const uint32_t levelHeight = sizes.Height();
    if (!CreateProxyFile(levelPixelFormat, fullWidth, fullHeight, levelWidth, levelHeight)) {
        FinishBuild(false, false, levelPixelFormat, fullWidth, fullHeight, levelWidth,
                    levelHeight);
        return false;
    }
    const bool filled = FillFromSource(*top, fullWidth, fullHeight, halvings);
    FinishBuild(filled, /*wantNext=*/true, levelPixelFormat, fullWidth, fullHeight, levelWidth,
                levelHeight);
    return true;
}

bool MapFileProxyBitmap::FillFromSource(const MapFileProxyBitmap& top, uint32_t fullWidth,
                                        uint32_t fullHeight, uint32_t halvings) {
    // The source is read at scale 1 in bands of whole rows, averaged and
    // written by the band, on as many threads as the build has readers;
    // bands follow the source's blocks so that each block is decoded by one
    // thread, one read call per band. With a single reader (a format read
    // through one handle) the build's threads share it: their reads take
    // turns in band order, so that a file decoded from its start is read
    // straight through, while the averaging of the bands runs at once.
    const std::vector<RegionReader>& many = top.parallelReaders.readers;
    const bool shared = many.size() < 2;
    const auto readerOf = [&](size_t worker) -> const RegionReader& {
        return shared ? top.reader : many[worker];
    };
    const uint64_t sourceStride = RowStride(pixelFormat, fullWidth);
    const size_t threads = shared ? static_cast<size_t>(ReadProxyBuildThreads()) : many.size();
    // Source rows of about one view per band; at least one block row, up
    // to a bound, so that no block is decoded by two threads, nor twice by
    // a reader of one thread's own. Threads that share a reader keep bands
    // of about a view, each thread holding one.
    const uint32_t blockRows = shared && threads > 1 ? 1 : top.parallelReaders.blockRows;
    const uint64_t bandSourceRows =
        AlignedToBlockRows(std::max<uint64_t>(1, maxViewSize / sourceStride), blockRows,
                           sourceStride, kMaxAlignedSourceBandBytes);
    const uint32_t bandRows =
        std::min(height, static_cast<uint32_t>(std::max<uint64_t>(1, bandSourceRows >> halvings)));
    const uint32_t bands = (height + bandRows - 1) / bandRows;
    const size_t workers = std::min<size_t>(threads, bands);
    // The smaller levels are shared out among as many threads.
    buildThreads = static_cast<uint32_t>(std::max<size_t>(workers, 1));

    struct Worker {
        LevelCascade cascade;
        std::vector<uint8_t> source;
        std::vector<uint8_t> rows;
    };
    std::vector<Worker> state(workers);
    std::mutex turnMutex;
    std::mutex writeMutex;  // WriteInTurn
    std::condition_variable turnChanged;
    uint32_t readTurn = 0;  // turnMutex; the band whose read may start
    const auto band = [&](size_t worker, size_t unit) {
        Worker& own = state[worker];
        const uint32_t row = static_cast<uint32_t>(unit) * bandRows;
        const uint32_t count = std::min(height - row, bandRows);
        uint32_t sourceRows = 0;
        {
            // Bands are taken in order, and each passes the turn on however
            // it ends, so no band waits for ever.
            std::unique_lock<std::mutex> turn(turnMutex, std::defer_lock);
            if (shared) {
                turn.lock();
                turnChanged.wait(turn, [&] { return readTurn == unit; });
            }
            struct PassTurn {
                std::unique_lock<std::mutex>& turn;
                std::condition_variable& changed;
                uint32_t& readTurn;
                bool shared;
                ~PassTurn() {
                    if (!shared) return;
                    ++readTurn;
                    turn.unlock();
                    changed.notify_all();
                }
            } passTurn{turn, turnChanged, readTurn, shared};
            // A close seen here stops the band before its read.
            if (IsClosed()) return false;
            if (own.rows.empty()) {
                if (!own.cascade.Init(pixelFormat, fullWidth, fullHeight, halvings, alphaWeighted))
                    return false;
                own.rows.resize(uint64_t{stride} * bandRows);
            }
            const LevelCascade::SourceRange range = own.cascade.Start(row, row + count);
            sourceRows = range.end - range.first;
            own.source.resize(sourceStride * sourceRows);
            const RegionReader& read = readerOf(worker);
            if (read) {
                // Only rows the source gave go into the pyramid.
                if (!read(0, range.first, fullWidth, sourceRows, fullWidth, sourceRows,
                          pixelFormat, own.source.data()))
                    return false;
            } else {
                std::fill(own.source.begin(), own.source.end(), uint8_t{0});
            }
        }
        for (uint32_t r = 0; r < sourceRows; ++r)
            own.cascade.AddSourceRow(own.source.data() + sourceStride * r, own.rows.data(), stride);
        if (own.cascade.RowsWritten() != count ||
            !WriteInTurn(writeMutex, mapping, uint64_t{stride} * row, own.rows.data(),
                         uint64_t{stride} * count) ||
            IsClosed())
            return false;
        if (progress != nullptr)
            progress->done.fetch_add(
                own.cascade.SourceRowsThrough(row + count) - own.cascade.SourceRowsThrough(row),
                std::memory_order_relaxed);
        return true;
    };
    WorkQueueOptions options;
    options.pauseForHostReads = true;
    options.cancelled = [this] { return IsClosed(); };
    options.threadName = "vlm-fill";
    // Runs of bands a few to a thread: few cuts between runs, and still
    // enough runs for the threads to end together. Blocks much lower than a
    // band cost little to read twice, and threads far apart in the image
    // contend more for GDAL's block cache.
    if (!shared && uint64_t{top.parallelReaders.sourceBlockRows} * 2 >= bandSourceRows)
        options.unitsPerTake = std::max<size_t>(1, bands / (kRunsPerFillThread * workers));
    return RunWorkQueue(workers, bands, band, options);
}

namespace detail {

int32_t ReadPyramidAboveMaxSize() { return ReadHostSetting(kPyramidAboveMaxSize, 1); }

FirstLevel FirstLevelThatFits(uint32_t levelPixelFormat, uint32_t width, uint32_t height) {
    // The levels a full-resolution top would start: both halves at least 128.
    if (width / 2 < kMinProxySide || height / 2 < kMinProxySide) return {0, 0, 0};
    const uint32_t maximum = ReadMaxImageSizeForUnpack();
    uint32_t w = width;
    uint32_t h = height;
    for (uint32_t halvings = 1; halvings < 32; ++halvings) {
        // Levels above the first need no file, so no 32-bit size either.
        if (!HalfLevelAdmitted(levelPixelFormat, w, h, /*withFile=*/false)) return {0, 0, 0};
        w /= 2;
        h /= 2;
        if (UnpackedSize(levelPixelFormat, w, h) <= maximum)
            return ProxyFileAdmitted(levelPixelFormat, w, h) ? FirstLevel{halvings, w, h}
                                                             : FirstLevel{0, 0, 0};
    }
    return {0, 0, 0};
}

FirstLevel FirstHalfLevel(uint32_t levelPixelFormat, uint32_t width, uint32_t height) {
    if (width / 2 < kMinProxySide || height / 2 < kMinProxySide) return {0, 0, 0};
    return LevelBelow(levelPixelFormat, width, height, 1);
}

FirstLevel LevelBelow(uint32_t levelPixelFormat, uint32_t width, uint32_t height,
                      uint32_t halvings) {
    uint32_t w = width, h = height;
    for (uint32_t step = 0; step < halvings; ++step) {
        if (!HalfLevelAdmitted(levelPixelFormat, w, h, /*withFile=*/false)) return {0, 0, 0};
        w /= 2;
        h /= 2;
    }
    return halvings > 0 && ProxyFileAdmitted(levelPixelFormat, w, h) ? FirstLevel{halvings, w, h}
                                                                      : FirstLevel{0, 0, 0};
}

uint32_t ReadMinImageSizeForUnpack() {
    return static_cast<uint32_t>(
        ReadHostSetting(kMinImageSizeForUnpack, kDefaultMinImageSizeForUnpack));
}

uint32_t ReadMaxImageSizeForUnpack() {
    return static_cast<uint32_t>(
        ReadHostSetting(kMaxImageSizeForUnpack, kDefaultMaxImageSizeForUnpack));
}

bool UnpackedSizeInRange(uint64_t size) {
    const uint32_t minimum = ReadMinImageSizeForUnpack();
    const uint32_t maximum = ReadMaxImageSizeForUnpack();
    return size >= minimum && size <= maximum;
}

}  // namespace detail
}  // namespace vlm
