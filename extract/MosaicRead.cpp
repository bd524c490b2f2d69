// The sources' windows that meet a read, in the mosaic's order, each read by
// GDAL (or from an uncompressed file in strips itself) straight into its
// place in the rows; files kept open from read to read.
#include "extract/MosaicRead.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "extract/PackBand.h"
#include "extract/ReadRegionDirect.h"
#include "raster/RawStrips.h"

namespace vlm {
namespace {

constexpr size_t kOpenSources = 64;

// One source file open on one thread; an uncompressed file in strips is
// also read straight from the file, past GDAL's block cache, whose lock the
// threads would otherwise take for every strip.
struct SourceFile {
    GDALDataset* dataset = nullptr;
    std::unique_ptr<RawStrips> strips;
    std::unique_ptr<RawRowReader> rows;
};

// One thread's open source files, the least recently used closed first.
class SourceFiles {
public:
    ~SourceFiles() {
        for (Open& o : open_) Close(o);
    }

    // Null when the file does not open.
    SourceFile* Get(const std::string& path) {
        ++clock_;
        for (Open& o : open_) {
            if (o.path == path) {
                o.used = clock_;
                return o.file.get();
            }
        }
        if (open_.size() == kOpenSources) {
            const auto oldest =
                std::min_element(open_.begin(), open_.end(),
                                 [](const Open& a, const Open& b) { return a.used < b.used; });
            Close(*oldest);
            open_.erase(oldest);
        }
        auto file = std::make_unique<SourceFile>();
        file->dataset = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
        if (file->dataset == nullptr) return nullptr;
        auto strips = std::make_unique<RawStrips>();
        if (DescribeRawStrips(file->dataset, *strips)) {
            file->rows = std::make_unique<RawRowReader>(*strips);
            file->strips = std::move(strips);
        }
        open_.push_back({path, std::move(file), clock_});
        return open_.back().file.get();
    }

private:
    struct Open {
        std::string path;
        std::unique_ptr<SourceFile> file;
        uint64_t used;
    };
    static void Close(Open& o) {
        o.file->rows.reset();
        GDALClose(o.file->dataset);
    }
    std::vector<Open> open_;
    uint64_t clock_ = 0;
};

// The byte of the pixel each of the file's samples goes to, in `into`, when
// the source's bands are every band of the file, each once; false otherwise.
bool FileSampleOffsets(const FillMosaic& mosaic, const MosaicSource& s, uint32_t samples,
                       int into[4]) {
    if (s.bands.size() != samples || samples > 4) return false;
    bool seen[4] = {false, false, false, false};
    for (size_t k = 0; k < s.bands.size(); ++k) {
        const int band = s.bands[k];
        if (band < 1 || band > static_cast<int>(samples) || seen[band - 1]) return false;
        seen[band - 1] = true;
        into[band - 1] = mosaic.offsets[k];
    }
    return true;
}

// The rows x, y, w, h of the mosaic into `buffer`, zeroed first; false when a
// source file does not open or hold the window and bands the VRT names, or a
// read fails.
bool ReadFromSources(const FillMosaic& mosaic, SourceFiles& files, uint32_t x, uint32_t y,
                     uint32_t w, uint32_t h, uint8_t* buffer) {
    const size_t stride = RowStride(mosaic.pixelFormat, w);
    const uint32_t pixelBytes = BytesPerPixel(mosaic.pixelFormat);
    std::memset(buffer, 0, stride * h);
    const int64_t left = x, top = y, right = left + w, bottom = top + h;
    for (const MosaicSource& s : mosaic.layout.sources) {
        const int64_t x0 = std::max<int64_t>(left, s.dstX);
        const int64_t x1 = std::min<int64_t>(right, int64_t{s.dstX} + s.w);
        const int64_t y0 = std::max<int64_t>(top, s.dstY);
        const int64_t y1 = std::min<int64_t>(bottom, int64_t{s.dstY} + s.h);
        if (x0 >= x1 || y0 >= y1) continue;
        SourceFile* source = files.Get(s.path);
        GDALDataset* file = source == nullptr ? nullptr : source->dataset;
        if (file == nullptr || int64_t{s.srcX} + s.w > file->GetRasterXSize() ||
            int64_t{s.srcY} + s.h > file->GetRasterYSize())
            return false;
        const int count = static_cast<int>(s.bands.size());
        for (const int band : s.bands)
            if (band > file->GetRasterCount() ||
                file->GetRasterBand(band)->GetRasterDataType() != GDT_Byte)
                return false;
        uint8_t* at = buffer + static_cast<size_t>(y0 - top) * stride +
                      static_cast<size_t>(x0 - left) * pixelBytes;
        const uint32_t iw = static_cast<uint32_t>(x1 - x0), ih = static_cast<uint32_t>(y1 - y0);
        const uint32_t fileX = static_cast<uint32_t>(s.srcX + (x0 - s.dstX));
        const uint32_t fileY = static_cast<uint32_t>(s.srcY + (y0 - s.dstY));
        int sampleOffsets[4];
        if (source->rows && source->strips->samples == pixelBytes &&
            FileSampleOffsets(mosaic, s, pixelBytes, sampleOffsets)) {
            if (!source->rows->Read(fileY, ih, fileX, iw, at, stride, sampleOffsets))
                return false;
            continue;
        }
        if (ReadBandsIntoChannels(file, nullptr, static_cast<int>(fileX), static_cast<int>(fileY),
                                  static_cast<int>(iw), static_cast<int>(ih), at,
                                  static_cast<int>(iw), static_cast<int>(ih), pixelBytes, stride,
                                  s.bands.data(), mosaic.offsets, count, nullptr) != CE_None)
            return false;
    }
    return true;
}

// The fill's bands follow the blocks, so each block is read once, and
// GDAL's cache would only hold read blocks until they are pushed out: its
// whole budget of fresh memory filled, page by page, for nothing. A read that
// ends on a block row's end drops this handle's blocks, and the next read
// decodes into the memory they give back.
RegionReader DroppingReadBlocks(RegionReader read, GDALDataset* dataset, RecursiveLock& lock) {
    int blockRows = 0;
    int rasterRows = 0;
    {
        LockGuard guard(lock);
        if (dataset->GetRasterCount() > 0) {
            int blockColumns = 0;
            dataset->GetRasterBand(1)->GetBlockSize(&blockColumns, &blockRows);
        }
        rasterRows = dataset->GetRasterYSize();
    }
    if (blockRows <= 0) return read;
    return [read = std::move(read), dataset, &lock, blockRows, rasterRows](
               uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t bw, uint32_t bh,
               uint32_t pixelFormat, uint8_t* buffer) {
        const bool ok = read(x, y, w, h, bw, bh, pixelFormat, buffer);
        const uint64_t end = uint64_t{y} + h;
        if (end % static_cast<uint64_t>(blockRows) == 0 ||
            end >= static_cast<uint64_t>(rasterRows)) {
            LockGuard guard(lock);
            for (int b = 1; b <= dataset->GetRasterCount(); ++b)
                dataset->GetRasterBand(b)->FlushCache(false);
        }
        return ok;
    };
}

}  // namespace

std::shared_ptr<const FillMosaic> DescribeFillMosaic(GDALDataset* dataset, RecursiveLock& lock,
                                                     uint32_t pixelFormat,
                                                     const ImageRendering* rendering) {
    if (dataset == nullptr || (rendering != nullptr && rendering->ChangesPacking())) return nullptr;
    auto mosaic = std::make_shared<FillMosaic>();
    mosaic->pixelFormat = pixelFormat;
    {
        LockGuard guard(lock);
        if (dataset->GetRasterCount() != static_cast<int>(BytesPerPixel(pixelFormat)) ||
            !DescribeMosaicSources(dataset, mosaic->layout))
            return nullptr;
    }
    if (!ReadsBandsTogether(lock, dataset, pixelFormat, mosaic->offsets)) return nullptr;
    // The fill's order of work follows the sources' blocks; mosaics are
    // mostly of files alike, so the first stands for all.
    if (!mosaic->layout.sources.empty()) {
        GDALDataset* first = GDALDataset::Open(mosaic->layout.sources.front().path.c_str(),
                                               GDAL_OF_RASTER | GDAL_OF_READONLY);
        int columns = 0, rows = 0;
        if (first != nullptr && first->GetRasterCount() > 0)
            first->GetRasterBand(1)->GetBlockSize(&columns, &rows);
        if (first != nullptr) GDALClose(first);
        mosaic->sourceBlockRows = rows > 0 ? static_cast<uint32_t>(rows) : 0;
    }
    return mosaic;
}

RegionReader FillRegionReader(GDALDataset* dataset, RecursiveLock& lock,
                              const ImageRendering* rendering,
                              std::shared_ptr<const FillMosaic> mosaic) {
    if (!mosaic)
        return DroppingReadBlocks(DatasetRegionReader(dataset, lock, rendering), dataset, lock);
    const uint32_t pixelFormat = mosaic->pixelFormat;
    auto files = std::make_shared<SourceFiles>();
    FullScaleRead fromSources = [mosaic = std::move(mosaic), files](
                                    uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                    uint8_t* buffer) {
        return ReadFromSources(*mosaic, *files, x, y, w, h, buffer);
    };
    return FullScaleReaderOr(std::move(fromSources), pixelFormat, dataset, lock, rendering);
}

}  // namespace vlm
