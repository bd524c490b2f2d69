// Band stretches from GDAL's approximate histogram: one sampled pass for
// 16-bit bands (a bucket per value), a sampled minimum and maximum and then a
// sampled histogram for wider integers and reals.
#include "raster/Rendering.h"

#include <cmath>

#include "bitmap/PixelFormat.h"

namespace vlm {
namespace {

// Buckets of the histogram of a band whose range is only known approximately.
constexpr int kRealBuckets = 4096;
constexpr double kLowPercentile = 0.02;
constexpr double kHighPercentile = 0.98;

int CPL_STDCALL AskToKeepGoing(double, const char*, void* arg) {
    const auto* keepGoing = static_cast<const std::function<bool()>*>(arg);
    return (*keepGoing)() ? TRUE : FALSE;
}

GUIntBig Total(const std::vector<GUIntBig>& histogram) {
    GUIntBig total = 0;
    for (const GUIntBig count : histogram) total += count;
    return total;
}

// The sampled histogram, nodata left out (GDAL skips it); false on failure
// or when it was stopped. GDAL's own implementation is called, not the
// driver's: drivers keep what they compute (a side-car's histogram, a VRT
// rewritten with it on close), and nothing may be written for a file here.
bool SampledHistogram(GDALRasterBand* band, double lowest, double highest, bool includeOutOfRange,
                      std::vector<GUIntBig>& histogram, const std::function<bool()>& keepGoing) {
    CPLErrorReset();
    const CPLErr err = band->GDALRasterBand::GetHistogram(
        lowest, highest, static_cast<int>(histogram.size()), histogram.data(),
        includeOutOfRange ? TRUE : FALSE, /*bApproxOK=*/TRUE,
        keepGoing ? AskToKeepGoing : GDALDummyProgress,
        keepGoing ? const_cast<std::function<bool()>*>(&keepGoing) : nullptr);
    return err == CE_None;
}

BandStretch FromRange(double low, double high) {
    BandStretch stretch;
    if (!std::isfinite(low) || !std::isfinite(high) || high < low) return stretch;
    stretch.active = true;
    stretch.low = low;
    stretch.high = high;
    return stretch;
}

// 16-bit samples: one bucket per value gives the percentiles and the extremes
// exactly (of the sample GDAL takes).
BandStretch SixteenBitStretch(GDALRasterBand* band, bool isSigned, StretchMode mode,
                              const std::function<bool()>& keepGoing) {
    const double lowest = isSigned ? -32768.0 : 0.0;
    std::vector<GUIntBig> histogram(65536, 0);
    if (!SampledHistogram(band, lowest - 0.5, lowest + 65535.5, false, histogram, keepGoing))
        return {};
    if (Total(histogram) == 0) return {};
    if (mode == StretchMode::MinMax) {
        size_t first = 0;
        while (histogram[first] == 0) ++first;
        size_t last = histogram.size() - 1;
        while (histogram[last] == 0) --last;
        return FromRange(lowest + static_cast<double>(first), lowest + static_cast<double>(last));
    }
    return FromRange(
        detail::HistogramQuantile(histogram, lowest, lowest + 65535.0, kLowPercentile, true),
        detail::HistogramQuantile(histogram, lowest, lowest + 65535.0, kHighPercentile, true));
}

BandStretch WideStretch(GDALRasterBand* band, StretchMode mode,
                        const std::function<bool()>& keepGoing) {
    double range[2] = {0.0, 0.0};
    CPLErrorReset();
    if (band->GDALRasterBand::ComputeRasterMinMax(/*bApproxOK=*/TRUE, range) != CE_None) return {};
    if (!std::isfinite(range[0]) || !std::isfinite(range[1]) || range[1] < range[0]) return {};
    if (mode == StretchMode::MinMax || range[0] == range[1]) return FromRange(range[0], range[1]);
    if (keepGoing && !keepGoing()) return {};
    std::vector<GUIntBig> histogram(kRealBuckets, 0);
    // Values on the upper edge fall just outside GDAL's last bucket.
    if (!SampledHistogram(band, range[0], range[1], true, histogram, keepGoing)) return {};
    if (Total(histogram) == 0) return {};
    return FromRange(
        detail::HistogramQuantile(histogram, range[0], range[1], kLowPercentile, false),
        detail::HistogramQuantile(histogram, range[0], range[1], kHighPercentile, false));
}

// Bands that are drawn into a colour or gray channel.
bool DrawnAsChannel(GDALColorInterp interp) {
    switch (interp) {
        case GCI_Undefined:
        case GCI_GrayIndex:
        case GCI_RedBand:
        case GCI_GreenBand:
        case GCI_BlueBand: return true;
        default: return false;
    }
}

}  // namespace

bool IsHighBitDepth(GDALDataType type) {
    switch (type) {
        case GDT_UInt16:
        case GDT_Int16:
        case GDT_UInt32:
        case GDT_Int32:
        case GDT_UInt64:
        case GDT_Int64:
        case GDT_Float32:
        case GDT_Float64: return true;
        default: return false;
    }
}

BandStretch ComputeBandStretch(GDALRasterBand* band, StretchMode mode,
                               const std::function<bool()>& keepGoing) {
    if (band == nullptr || mode == StretchMode::None) return {};
    const GDALDataType type = band->GetRasterDataType();
    if (!IsHighBitDepth(type)) return {};
    if (type == GDT_UInt16 || type == GDT_Int16)
        return SixteenBitStretch(band, type == GDT_Int16, mode, keepGoing);
    return WideStretch(band, mode, keepGoing);
}

std::vector<BandStretch> ComputeImageStretch(GDALDataset* dataset, uint32_t pixelFormat,
                                             StretchMode mode,
                                             const std::function<bool()>& keepGoing) {
    std::vector<BandStretch> stretches;
    if (dataset == nullptr || mode == StretchMode::None || pixelFormat == PixelFormat32bppCMYK)
        return stretches;
    const int count = dataset->GetRasterCount();
    stretches.resize(static_cast<size_t>(count > 0 ? count : 0));
    for (int i = 1; i <= count; ++i) {
        if (keepGoing && !keepGoing()) return {};
        GDALRasterBand* band = dataset->GetRasterBand(i);
        if (band == nullptr || !DrawnAsChannel(band->GetColorInterpretation())) continue;
        BandStretch stretch = ComputeBandStretch(band, mode, keepGoing);
        const GDALDataType type = band->GetRasterDataType();
        if (stretch.active && (type == GDT_UInt16 || type == GDT_Int16)) {
            stretch.lookupMax = pixelFormat == PixelFormat16bppGrayScale ? 65535 : 255;
            stretch.lookupLowest = type == GDT_Int16 ? -32768 : 0;
            stretch.lookup = MakeStretchLookup(stretch, stretch.lookupMax, stretch.lookupLowest);
        }
        stretches[static_cast<size_t>(i) - 1] = std::move(stretch);
    }
    return stretches;
}

std::shared_ptr<const std::vector<uint16_t>> MakeStretchLookup(const BandStretch& stretch,
                                                               uint32_t maxOut, int32_t lowest) {
    auto table = std::make_shared<std::vector<uint16_t>>(65536);
    const StretchMap map(stretch, maxOut);
    for (int32_t i = 0; i < 65536; ++i)
        (*table)[static_cast<size_t>(i)] =
            static_cast<uint16_t>(map(static_cast<float>(lowest + i)));
    return table;
}

namespace detail {

double HistogramQuantile(const std::vector<GUIntBig>& histogram, double lowest, double highest,
                         double p, bool integerBuckets) {
    const GUIntBig total = Total(histogram);
    if (total == 0 || histogram.empty()) return lowest;
    const double target = p * static_cast<double>(total);
    const double width =
        integerBuckets ? 1.0 : (highest - lowest) / static_cast<double>(histogram.size());
    double before = 0.0;
    for (size_t i = 0; i < histogram.size(); ++i) {
        const double count = static_cast<double>(histogram[i]);
        if (count > 0.0 && before + count >= target) {
            if (integerBuckets) return lowest + static_cast<double>(i);
            const double share = (target - before) / count;
            return lowest + (static_cast<double>(i) + share) * width;
        }
        before += count;
    }
    return highest;
}

}  // namespace detail
}  // namespace vlm
