// Reduced-scale decoding of JPEG-in-TIFF tiles: each tile's stream is copied
// behind the file's JPEG tables into an in-memory file, which GDAL's JPEG
// driver decodes at the scale asked for, all three bands in one read.
#include "raster/JpegTiles.h"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cstring>

namespace vlm {
namespace {

// The marker GDAL's GeoTIFF driver adds behind the tables of an RGB (not
// YCbCr) JPEG-in-TIFF, so that the decoder takes the samples as RGB.
constexpr uint8_t kAdobeRgbMarker[] = {0xFF, 0xEE, 0x00, 0x0E, 0x41, 0x64, 0x6F, 0x62,
                                       0x65, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00};

bool Equal(const char* value, const char* expected) {
    return value != nullptr && EQUAL(value, expected);
}

}  // namespace

bool DescribeJpegTiles(GDALDataset* dataset, int level, JpegTileSource& source) {
    source = JpegTileSource{};
    if (dataset == nullptr || level < 0 || level > 3 || dataset->GetRasterCount() != 3)
        return false;
    GDALDriver* driver = dataset->GetDriver();
    if (driver == nullptr || !Equal(driver->GetDescription(), "GTiff")) return false;
    if (!Equal(dataset->GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE"), "PIXEL")) return false;
    const char* compression = dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    const bool ycbcr = Equal(compression, "YCbCr JPEG");
    if (!ycbcr && !Equal(compression, "JPEG")) return false;
    GDALRasterBand* first = dataset->GetRasterBand(1);
    for (int i = 1; i <= 3; ++i) {
        GDALRasterBand* band = dataset->GetRasterBand(i);
        if (band == nullptr || band->GetRasterDataType() != GDT_Byte) return false;
    }
    first->GetBlockSize(&source.tileColumns, &source.tileRows);
    // Tiles, not strips: GDAL treats the last strip and single strips apart.
    if (source.tileColumns <= 0 || source.tileRows <= 1 ||
        source.tileColumns >= dataset->GetRasterXSize())
        return false;
    if (source.tileColumns % (1 << level) != 0 || source.tileRows % (1 << level) != 0) return false;

    // The tables without their end-of-image marker, as GDAL puts them
    // before each tile's stream (a file without tables: a start marker).
    if (const char* hex = first->GetMetadataItem("JPEGTABLES", "TIFF")) {
        int length = 0;
        GByte* tables = CPLHexToBinary(hex, &length);
        const bool ends = length >= 2 && tables[length - 1] == 0xD9;
        if (ends) source.head.assign(tables, tables + length - 1);
        CPLFree(tables);
        if (!ends) return false;
    } else {
        source.head = {0xFF, 0xD8};
    }
    if (!ycbcr) source.head.insert(source.head.end(), std::begin(kAdobeRgbMarker),
                                   std::end(kAdobeRgbMarker));
    source.path = dataset->GetDescription();
    source.level = level;
    return true;
}

bool JpegTileExtent(GDALDataset* dataset, int tileX, int tileY, uint64_t& offset,
                    uint64_t& size) {
    GDALRasterBand* band = dataset != nullptr ? dataset->GetRasterBand(1) : nullptr;
    if (band == nullptr) return false;
    const char* at = band->GetMetadataItem(CPLSPrintf("BLOCK_OFFSET_%d_%d", tileX, tileY), "TIFF");
    if (at == nullptr) return false;
    offset = static_cast<uint64_t>(CPLAtoGIntBig(at));
    const char* bytes =
        band->GetMetadataItem(CPLSPrintf("BLOCK_SIZE_%d_%d", tileX, tileY), "TIFF");
    if (bytes == nullptr) return false;
    size = static_cast<uint64_t>(CPLAtoGIntBig(bytes));
    return true;
}

JpegTileDecoder::JpegTileDecoder(const JpegTileSource& source)
    : source_(source), memoryName_(CPLSPrintf("/vsimem/vlm_jpeg_tile_%p.jpg", static_cast<void*>(this))) {}

JpegTileDecoder::~JpegTileDecoder() {
    if (tile_ != nullptr) GDALClose(tile_);
    VSIUnlink(memoryName_.c_str());
    if (file_ != nullptr) VSIFCloseL(static_cast<VSILFILE*>(file_));
}

bool JpegTileDecoder::Decode(uint64_t offset, uint64_t size, std::vector<uint8_t>& rgb) {
    // The stream without its start marker: the tables' end joins it. A size
    // far beyond what a tile's samples could take is a damaged file, left
    // to GDAL's own read rather than copied into memory.
    const uint64_t most = uint64_t{static_cast<uint64_t>(source_.tileColumns)} *
                              static_cast<uint64_t>(source_.tileRows) * 3 * 4 +
                          65536;
    if (size < 2 || size > most) return false;
    const size_t streamBytes = static_cast<size_t>(size - 2);
    if (file_ == nullptr) file_ = VSIFOpenL(source_.path.c_str(), "rb");
    VSILFILE* file = static_cast<VSILFILE*>(file_);
    if (file == nullptr) return false;

    // Rewritten in place, under the name the JPEG dataset was opened by.
    VSILFILE* memory = VSIFOpenL(memoryName_.c_str(), "wb+");
    if (memory == nullptr) return false;
    const size_t total = source_.head.size() + streamBytes;
    const char zero = 0;
    bool ok = VSIFSeekL(memory, total - 1, SEEK_SET) == 0 && VSIFWriteL(&zero, 1, 1, memory) == 1;
    GByte* bytes = ok ? VSIGetMemFileBuffer(memoryName_.c_str(), nullptr, FALSE) : nullptr;
    ok = bytes != nullptr;
    if (ok) {
        std::memcpy(bytes, source_.head.data(), source_.head.size());
        ok = VSIFSeekL(file, offset + 2, SEEK_SET) == 0 &&
             (streamBytes == 0 ||
              VSIFReadL(bytes + source_.head.size(), streamBytes, 1, file) == 1);
    }
    VSIFCloseL(memory);
    if (!ok) return false;

    if (tile_ == nullptr) {
        // A tile dataset that is not the one described is not kept.
        const auto refuse = [this] {
            if (tile_ != nullptr) GDALClose(tile_);
            tile_ = nullptr;
            scaled_ = nullptr;
            return false;
        };
        const char* const drivers[] = {"JPEG", nullptr};
        {
            const CPLConfigOptionSetter toRgb("GDAL_JPEG_TO_RGB", "YES", false);
            tile_ = GDALDataset::Open(memoryName_.c_str(), GDAL_OF_RASTER | GDAL_OF_INTERNAL,
                                      drivers, nullptr, nullptr);
        }
        if (tile_ == nullptr) return false;
        GDALRasterBand* band = tile_->GetRasterBand(1);
        if (tile_->GetRasterCount() != 3 || tile_->GetRasterXSize() != source_.tileColumns ||
            tile_->GetRasterYSize() != source_.tileRows || band == nullptr)
            return refuse();
        if (source_.level == 0) {
            scaled_ = tile_;
        } else {
            {
                // Small tiles get their reduced scales only when forced.
                const CPLConfigOptionSetter force("JPEG_FORCE_INTERNAL_OVERVIEWS", "YES", false);
                band->GetOverviewCount();
            }
            GDALRasterBand* overview = band->GetOverview(source_.level - 1);
            scaled_ = overview != nullptr ? overview->GetDataset() : nullptr;
        }
        if (scaled_ == nullptr || scaled_->GetRasterCount() != 3) return refuse();
        columns_ = scaled_->GetRasterXSize();
        rows_ = scaled_->GetRasterYSize();
    }
    rgb.resize(static_cast<size_t>(columns_) * rows_ * 3);
    // All bands of the whole (scaled) image in one read: GDAL's JPEG driver
    // then restarts its decoder from the file's first byte, so it reads the
    // stream just written, and decodes its scanlines straight into the
    // buffer, past its block cache (which this dataset never fills).
    return scaled_->RasterIO(GF_Read, 0, 0, columns_, rows_, rgb.data(), columns_, rows_, GDT_Byte,
                             3, nullptr, 3, static_cast<GSpacing>(columns_) * 3, 1,
                             nullptr) == CE_None;
}

bool DecodeJpegTilesInto(JpegTileDecoder& decoder, GDALDataset* dataset, RecursiveLock& lock,
                         uint32_t left, uint32_t top, uint32_t width, uint32_t height,
                         uint8_t* scan0, size_t stride, uint32_t pixelBytes,
                         const uint32_t* offsets) {
    const JpegTileSource& source = decoder.Source();
    const int scale = 1 << source.level;
    const uint32_t blockColumns = static_cast<uint32_t>(source.tileColumns / scale);
    const uint32_t blockRows = static_cast<uint32_t>(source.tileRows / scale);
    const uint32_t bottom = top + height, right = left + width;
    std::vector<uint8_t>& rgb = decoder.Pixels();
    for (uint32_t tileY = top / blockRows; tileY * blockRows < bottom; ++tileY) {
        for (uint32_t tileX = left / blockColumns; tileX * blockColumns < right; ++tileX) {
            uint64_t offset = 0, size = 0;
            bool stored = false;
            {
                LockGuard guard(lock);
                stored = JpegTileExtent(dataset, static_cast<int>(tileX), static_cast<int>(tileY),
                                        offset, size);
            }
            if (!stored) {
                // As GDAL reads a tile the file lacks: zeros.
                const uint32_t x0 = std::max(left, tileX * blockColumns);
                const uint32_t x1 = std::min(right, (tileX + 1) * blockColumns);
                for (uint32_t y = std::max(top, tileY * blockRows);
                     y < std::min(bottom, (tileY + 1) * blockRows); ++y)
                    std::memset(scan0 + static_cast<size_t>(y - top) * stride +
                                    static_cast<size_t>(x0 - left) * pixelBytes,
                                0, static_cast<size_t>(x1 - x0) * pixelBytes);
                continue;
            }
            if (!decoder.Decode(offset, size, rgb)) return false;
            const uint32_t y0 = std::max(top, tileY * blockRows);
            const uint32_t y1 =
                std::min(bottom, tileY * blockRows + static_cast<uint32_t>(decoder.Rows()));
            const uint32_t x0 = std::max(left, tileX * blockColumns);
            const uint32_t x1 =
                std::min(right, tileX * blockColumns + static_cast<uint32_t>(decoder.Columns()));
            // A decoded tile smaller than its place in the grid.
            if (y1 < std::min(bottom, (tileY + 1) * blockRows) ||
                x1 < std::min(right, (tileX + 1) * blockColumns))
                return false;
            const uint32_t o0 = offsets[0], o1 = offsets[1], o2 = offsets[2];
            for (uint32_t y = y0; y < y1; ++y) {
                const uint8_t* from =
                    rgb.data() + (static_cast<size_t>(y - tileY * blockRows) *
                                      static_cast<size_t>(decoder.Columns()) +
                                  (x0 - tileX * blockColumns)) *
                                     3;
                uint8_t* to = scan0 + static_cast<size_t>(y - top) * stride +
                              static_cast<size_t>(x0 - left) * pixelBytes;
                for (uint32_t x = x0; x < x1; ++x, from += 3, to += pixelBytes) {
                    to[o0] = from[0];
                    to[o1] = from[1];
                    to[o2] = from[2];
                }
            }
        }
    }
    return true;
}

}  // namespace vlm
