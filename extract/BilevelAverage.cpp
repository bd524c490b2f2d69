// Each decoded row's runs of 1s are spread over the buffer columns they
// cover, in units of 1 / bw source column, and the row over the one or two
// buffer rows it covers, in units of 1 / bh source row: the sums are then
// exact, as the pyramid's averager's are.
#include "extract/BilevelAverage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "extract/PackBand.h"
#include "proxy/AreaAverage.h"
#include "raster/G4Strip.h"

namespace vlm {
namespace {

// Whether `v` is a whole number in [0, limit].
bool Whole(double v, uint64_t limit) {
    return v >= 0.0 && v <= static_cast<double>(limit) && std::floor(v) == v;
}

}  // namespace

bool ReadBilevelAveraged(GDALDataset* dataset, RecursiveLock& datasetLock, const SplitPlan& plan,
                         const PixelBufferInfo& info, const ImageRendering* rendering) {
    if (dataset == nullptr || !plan.averaged || plan.overview >= 0 || plan.tiles ||
        info.pixelFormat != PixelFormat16bppGrayScale || info.scan0 == nullptr ||
        info.width == 0 || info.height == 0 ||
        info.stride < static_cast<int64_t>(info.width) * 2 ||
        (rendering != nullptr && (!rendering->maskBands.empty() || rendering->grayInArgb)))
        return false;
    G4Strip strip;
    uint16_t levels[2] = {0, 0};
    GDALRasterBand* band = nullptr;
    {
        LockGuard guard(datasetLock);
        if (!DescribeG4Strip(dataset, strip)) return false;
        band = dataset->GetRasterBand(1);
    }
    if (!PackedGrayLevels(datasetLock, band, 1, rendering, levels)) return false;
    const SourceWindow& window = plan.window;
    if (!Whole(window.xOff, strip.columns) || !Whole(window.yOff, strip.rows) ||
        !Whole(window.xSize, strip.columns) || !Whole(window.ySize, strip.rows))
        return false;
    const uint32_t x0 = static_cast<uint32_t>(window.xOff), y0 = static_cast<uint32_t>(window.yOff);
    const uint32_t w = static_cast<uint32_t>(window.xSize), h = static_cast<uint32_t>(window.ySize);
    const uint64_t bw = info.width, bh = info.height;
    if (w == 0 || h == 0 || uint64_t{x0} + w > strip.columns || uint64_t{y0} + h > strip.rows ||
        bw > w || bh > h)
        return false;
    try {
        G4StripDecoder decoder(strip);
        // ones[0]: the buffer row being summed, ones[1]: the one below it,
        // which a source row across their boundary reaches.
        std::vector<uint64_t> ones[2] = {std::vector<uint64_t>(bw), std::vector<uint64_t>(bw)};
        std::vector<uint16_t> picture(static_cast<size_t>(bw * bh));
        const uint64_t divisor = uint64_t{w} * h;
        const uint32_t right = x0 + w;
        uint64_t row = 0;  // of the buffer
        for (uint32_t source = 0; source < y0 + h; ++source) {
            const std::vector<uint32_t>* changes = nullptr;
            if (!decoder.NextRow(changes)) return false;
            if (source < y0) continue;
            const uint64_t top = uint64_t{source - y0} * bh, bottom = top + bh;
            const uint64_t boundary = (row + 1) * h;
            const uint64_t here = std::min(bottom, boundary) - top;
            const uint64_t below = bottom > boundary ? bottom - boundary : 0;
            const uint32_t* c = changes->data();
            for (size_t j = 0; c[j] < strip.columns; j += 2) {
                const uint32_t first = std::max(c[j], x0), end = std::min(c[j + 1], right);
                if (first >= end) continue;
                uint64_t a = uint64_t{first - x0} * bw;
                const uint64_t b = uint64_t{end - x0} * bw;
                for (uint64_t i = a / w; a < b; ++i) {
                    const uint64_t next = std::min(b, (i + 1) * w);
                    ones[0][i] += (next - a) * here;
                    if (below != 0) ones[1][i] += (next - a) * below;
                    a = next;
                }
            }
            if (bottom < boundary) continue;
            uint16_t* out = picture.data() + row * bw;
            for (uint64_t i = 0; i < bw; ++i) {
                const uint64_t sum = ones[0][i] * levels[1] + (divisor - ones[0][i]) * levels[0];
                out[i] = static_cast<uint16_t>(detail::RoundedAreaMean(sum, divisor));
            }
            ones[0].swap(ones[1]);
            std::fill(ones[1].begin(), ones[1].end(), uint64_t{0});
            ++row;
        }
        if (row != bh) return false;
        for (uint64_t r = 0; r < bh; ++r) {
            uint8_t* out = info.scan0 + r * static_cast<uint64_t>(info.stride);
            const uint16_t* in = picture.data() + r * bw;
            for (uint64_t i = 0; i < bw; ++i) {
                out[2 * i] = static_cast<uint8_t>(in[i] & 0xFF);
                out[2 * i + 1] = static_cast<uint8_t>(in[i] >> 8);
            }
        }
        return true;
    } catch (...) {
        // No memory for the sums or the picture.
        return false;
    }
}

}  // namespace vlm
