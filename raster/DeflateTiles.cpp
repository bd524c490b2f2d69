// DEFLATE tiles of a GeoTIFF: each tile's stream read from the file into a
// buffer of the decoder's, inflated into the caller's and, for predictor 2,
// each row's differences summed back, channel by channel, as it is placed.
#include "raster/DeflateTiles.h"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_priv.h>

#include <type_traits>

namespace vlm {

bool DescribeDeflateTiles(GDALDataset* dataset, DeflateTileSource& source) {
    source = DeflateTileSource{};
    if (!TiledRgbGeoTiff(dataset, source.tileColumns, source.tileRows)) return false;
    const char* compression = dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    if (compression == nullptr || !EQUAL(compression, "DEFLATE")) return false;
    // 8 bits a sample in full bytes only.
    if (dataset->GetRasterBand(1)->GetMetadataItem("NBITS", "IMAGE_STRUCTURE") != nullptr)
        return false;
    const char* predictor = dataset->GetMetadataItem("PREDICTOR", "IMAGE_STRUCTURE");
    if (predictor != nullptr && !EQUAL(predictor, "1") && !EQUAL(predictor, "2")) return false;
    source.differenced = predictor != nullptr && EQUAL(predictor, "2");
    for (int i = 1; i <= 3; ++i) {
        int hasNoData = FALSE;
        dataset->GetRasterBand(i)->GetNoDataValue(&hasNoData);
        if (hasNoData) return false;
    }
    source.path = dataset->GetDescription();
    return true;
}

DeflateTileDecoder::DeflateTileDecoder(const DeflateTileSource& source) : source_(source) {}

bool DeflateTileDecoder::Decode(uint64_t offset, uint64_t size, std::vector<uint8_t>& rgb) {
    const size_t rowBytes = static_cast<size_t>(source_.tileColumns) * 3;
    const size_t bytes = rowBytes * static_cast<size_t>(source_.tileRows);
    // Stored blocks add 5 bytes every 65,535 and the stream's own wrapping a
    // few more: a size far beyond that is a damaged file, left to GDAL.
    if (size < 2 || size > bytes + bytes / 1024 + 65536) return false;
    compressed_.resize(static_cast<size_t>(size));
    if (!ReadStored(source_.path, offset, compressed_.data(), compressed_.size())) return false;
    rgb.resize(bytes);
    size_t inflated = 0;
    if (CPLZLibInflate(compressed_.data(), compressed_.size(), rgb.data(), bytes, &inflated) ==
            nullptr ||
        inflated != bytes)
        return false;
    return true;
}

namespace {

// Sums a row's differences back from its first pixel, storing pixels
// `first` on into `to` with red, green and blue at bytes r, g, b of each
// (constants for the common order, so that the loop is the compiler's).
template <typename R, typename G, typename B>
void SumInto(const uint8_t* row, uint32_t first, uint32_t count, uint8_t* to,
             uint32_t pixelBytes, R r, G g, B b) {
    // Wider sums than a byte keep the compiler's byte registers apart; the
    // low byte is the sum modulo 256 all the same.
    uint32_t red = 0, green = 0, blue = 0;
    const uint8_t* p = row;
    for (uint32_t x = 0; x < first; ++x, p += 3) {
        red += p[0];
        green += p[1];
        blue += p[2];
    }
    for (uint32_t x = 0; x < count; ++x, p += 3, to += pixelBytes) {
        red += p[0];
        green += p[1];
        blue += p[2];
        to[r] = static_cast<uint8_t>(red);
        to[g] = static_cast<uint8_t>(green);
        to[b] = static_cast<uint8_t>(blue);
    }
}

template <uint32_t K>
using At = std::integral_constant<uint32_t, K>;

}  // namespace

void DeflateTileDecoder::PlaceRow(const uint8_t* row, uint32_t first, uint32_t count, uint8_t* to,
                                  uint32_t pixelBytes, const uint32_t* offsets) const {
    if (!source_.differenced)
        PlaceRgb(row + size_t{first} * 3, count, to, pixelBytes, offsets);
    else if (pixelBytes == 3 && offsets[0] == 2 && offsets[1] == 1 && offsets[2] == 0)
        SumInto(row, first, count, to, 3, At<2>{}, At<1>{}, At<0>{});
    else
        SumInto(row, first, count, to, pixelBytes, offsets[0], offsets[1], offsets[2]);
}

}  // namespace vlm
