// Reduced-scale decoding of JPEG-in-TIFF tiles: each tile's stream is copied
// behind the file's JPEG tables into an in-memory file, which GDAL's JPEG
// driver decodes at the scale asked for, all three bands in one read.
#include "raster/JpegTiles.h"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>

#include <cstring>
#include <iterator>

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
    if (level < 0 || level > 3 || !TiledRgbGeoTiff(dataset, source.tileColumns, source.tileRows))
        return false;
    const char* compression = dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    const bool ycbcr = Equal(compression, "YCbCr JPEG");
    if (!ycbcr && !Equal(compression, "JPEG")) return false;
    GDALRasterBand* first = dataset->GetRasterBand(1);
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

JpegTileDecoder::JpegTileDecoder(const JpegTileSource& source)
    : source_(source), memoryName_(CPLSPrintf("/vsimem/vlm_jpeg_tile_%p.jpg", static_cast<void*>(this))) {}

JpegTileDecoder::~JpegTileDecoder() {
    if (tile_ != nullptr) GDALClose(tile_);
    VSIUnlink(memoryName_.c_str());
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
        ok = ReadStored(source_.path, offset + 2, bytes + source_.head.size(), streamBytes);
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

}  // namespace vlm
