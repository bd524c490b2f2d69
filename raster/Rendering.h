// How an image's samples become display values when the host asks for more
// than the plain packing: per-band linear stretches of high-bit-depth data,
// worked out from GDAL's approximate statistics, and transparency from GDAL's
// masks. Fixed once per image, so that all its bitmaps and levels agree.
#pragma once

#include <gdal_priv.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vlm {

// "VelmoGDALExtStretchHighBitDepth": which values of a band map to black and white.
enum class StretchMode : int32_t {
    None = 0,        // samples are packed as they are (their low byte)
    Percentiles = 1,  // the 2nd and the 98th percentile of the band's values
    MinMax = 2,       // the band's minimum and maximum
};

// The linear map of one band: `low` and below to 0, `high` and above to the
// channel's maximum, straight in between. A band of one value (low == high)
// is drawn at half the maximum. Not active: the band is packed as without
// the setting.
struct BandStretch {
    bool active = false;
    double low = 0.0;
    double high = 0.0;
    // For 16-bit bands, made with the statistics: the stretched value of
    // each of the 65,536 sample values from `lookupLowest` on, onto
    // 0 .. lookupMax (the image's channel maximum). Null when not made.
    std::shared_ptr<const std::vector<uint16_t>> lookup;
    int32_t lookupLowest = 0;
    uint32_t lookupMax = 0;
};

// A band's linear stretch onto 0 .. maxOut, rounded to nearest; values that
// are not numbers give 0.
class StretchMap {
public:
    StretchMap(const BandStretch& stretch, uint32_t maxOut)
        : low_(static_cast<float>(stretch.low)),
          scale_(stretch.high > stretch.low
                     ? static_cast<float>(maxOut / (stretch.high - stretch.low))
                     : 0.0f),
          // A band of one value sits at half the range.
          bias_(stretch.high > stretch.low ? 0.5f : static_cast<float>(maxOut / 2) + 0.5f),
          max_(static_cast<float>(maxOut)) {}

    uint32_t operator()(float v) const {
        const float t = (v - low_) * scale_ + bias_;
        if (!(t >= 0.0f)) return 0;
        if (t >= max_) return static_cast<uint32_t>(max_);
        return static_cast<uint32_t>(t);
    }

private:
    float low_;
    float scale_;
    float bias_;
    float max_;
};

// The lookup of a 16-bit band's stretch: entry i is the value of sample
// lowest + i, onto 0 .. maxOut.
std::shared_ptr<const std::vector<uint16_t>> MakeStretchLookup(const BandStretch& stretch,
                                                               uint32_t maxOut, int32_t lowest);

// What the settings make of one image, fixed when it is registered.
// Written before the image's first read and only read afterwards.
struct ImageRendering {
    StretchMode stretch = StretchMode::None;
    // The host asked for transparent nodata.
    bool transparentNoData = false;
    // Gray bands are drawn as equal blue, green and red bytes of
    // PixelFormat32bppARGB (a gray image with a mask).
    bool grayInArgb = false;
    // Bands (1-based) whose GDAL masks give the alpha byte: a pixel is
    // transparent where every one of them says invalid. Empty: alpha is not
    // taken from masks (no mask, or an alpha band gives it).
    std::vector<int> maskBands;
    // The pyramid averages colours weighted by alpha, so that transparent
    // pixels lend no colour to their visible neighbours.
    bool alphaWeighted = false;
    // Direct reads at a reduced scale average the area under each output
    // pixel, as the pyramid does, instead of sampling the nearest pixel.
    bool averagedReductions = false;
    // Per band (index 0 is band 1); shorter than the band count means the
    // remaining bands are not stretched.
    std::vector<BandStretch> bands;

    // Whether bands are packed otherwise than as plain 8-bit channels
    // (stretched bands, alpha from masks, gray in ARGB): reads on an
    // overview's grid, whose bands are copied plainly, cannot draw them.
    bool ChangesPacking() const { return !bands.empty() || !maskBands.empty() || grayInArgb; }

    // The stretch of band `bandIndex` (1-based), or null when it has none.
    const BandStretch* StretchOf(int bandIndex) const {
        if (bandIndex < 1 || static_cast<size_t>(bandIndex) > bands.size()) return nullptr;
        const BandStretch& s = bands[static_cast<size_t>(bandIndex) - 1];
        return s.active ? &s : nullptr;
    }
};

// Sample types the stretch applies to: integers wider than 8 bits and reals.
bool IsHighBitDepth(GDALDataType type);

// The band's stretch from GDAL's approximate histogram (an overview, or a
// sample of its blocks, never a pass over every pixel when the file has more
// than a few blocks), nodata excluded. Not active for bands of 8 bits or
// complex samples, for StretchMode::None, when the band has no valid sample
// or GDAL fails. `keepGoing`, when given, is asked now and then; false stops
// the work (the result is then not active). Stores nothing on the dataset.
BandStretch ComputeBandStretch(GDALRasterBand* band, StretchMode mode,
                               const std::function<bool()>& keepGoing = {});

// The stretches of every band of `dataset` that is drawn as a colour or gray
// channel (not alpha, palette or CMYK bands); `pixelFormat` is the image's,
// whose channel maximum the lookups of 16-bit bands are made for.
std::vector<BandStretch> ComputeImageStretch(GDALDataset* dataset, uint32_t pixelFormat,
                                             StretchMode mode,
                                             const std::function<bool()>& keepGoing = {});

namespace detail {

// The value at fraction `p` (0..1) of the samples counted in `histogram`,
// whose buckets split [lowest, highest] evenly: the lower edge of the first
// bucket reaching the count, plus its share of that bucket; for buckets of
// width 1 over integers (`integerBuckets`) the bucket's own value.
double HistogramQuantile(const std::vector<GUIntBig>& histogram, double lowest, double highest,
                         double p, bool integerBuckets);

}  // namespace detail
}  // namespace vlm
