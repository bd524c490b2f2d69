// The fill's tiles: described once, decoded by each reader's own decoder
// straight into rows that are not cleared first.
#include "extract/TileFillRead.h"

#include <cstring>

#include "bitmap/PixelFormat.h"
#include "extract/PackBand.h"
#include "extract/ReadRegionDirect.h"

namespace vlm {

// Each call builds a new decoder from the shared description, JPEG before Deflate, and gives null
// when neither is set.
std::unique_ptr<TileDecoder> FillTiles::MakeDecoder() const {
    if (jpeg) return std::make_unique<JpegTileDecoder>(*jpeg);
    if (deflate) return std::make_unique<DeflateTileDecoder>(*deflate);
    return nullptr;
}

// Null means the tiles can't be decoded directly: rendering that changes packing, a pixel that
// isn't 3 bytes, tiles neither describer accepts, or bands not read together. TileFillRegionReader
// takes that null as it is and reads through the dataset.
std::shared_ptr<const FillTiles> DescribeFillTiles(GDALDataset* dataset, RecursiveLock& lock,
                                                   uint32_t pixelFormat,
                                                   const ImageRendering* rendering) {
    if (dataset == nullptr || (rendering != nullptr && rendering->ChangesPacking()) ||
        BytesPerPixel(pixelFormat) != 3)
        return nullptr;
    auto tiles = std::make_shared<FillTiles>();
    tiles->pixelFormat = pixelFormat;
    {
        // Held only while the tiles are described; ReadsBandsTogether below is handed the lock
        // itself.
        LockGuard guard(lock);
        JpegTileSource jpeg;
        DeflateTileSource deflate;
        if (DescribeJpegTiles(dataset, 0, jpeg))
            tiles->jpeg = std::move(jpeg);
        else if (DescribeDeflateTiles(dataset, deflate))
            tiles->deflate = std::move(deflate);
        else
            return nullptr;
    }
    int offsets[4] = {0, 0, 0, 0};
    if (!ReadsBandsTogether(lock, dataset, pixelFormat, offsets)) return nullptr;
    for (int k = 0; k < 3; ++k) tiles->offsets[k] = static_cast<uint32_t>(offsets[k]);
    return tiles;
}

RegionReader TileFillRegionReader(GDALDataset* dataset, RecursiveLock& lock,
                                  const ImageRendering* rendering,
                                  std::shared_ptr<const FillTiles> tiles) {
    if (!tiles) return DatasetRegionReader(dataset, lock, rendering);
    // Copied out now because the lambda's capture moves `tiles` away, and the return still needs
    // the format.
    const uint32_t pixelFormat = tiles->pixelFormat;
    // Made before the move too. Copies of the returned reader share this one decoder, so each
    // thread needs a reader of its own.
    std::shared_ptr<TileDecoder> decoder = tiles->MakeDecoder();
    // `dataset` and `lock` are not owned here and must outlive the reader.
    FullScaleRead decode = [tiles = std::move(tiles), decoder, dataset, &lock](
                               uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t* buffer) {
        // The tiles cover every pixel; only the rows' padding is zeroed
        // here, as GDAL's read leaves it.
        const size_t stride = RowStride(tiles->pixelFormat, w);
        // For w = 5 this is 15 bytes; a stride of 16 would leave one byte to zero in each row.
        const size_t used = size_t{w} * 3;
        if (stride > used)
            for (uint32_t r = 0; r < h; ++r)
                std::memset(buffer + r * stride + used, 0, stride - used);
        return DecodeTilesInto(*decoder, dataset, lock, x, y, w, h, buffer, stride, 3,
                               tiles->offsets);
    };
    return FullScaleReaderOr(std::move(decode), pixelFormat, dataset, lock, rendering);
}

}  // namespace vlm
