// Area-averaging downsampling, one template over the pixel layout.
//
// The sums are those of the straightforward walk (a source pixel is dw units
// wide, a destination pixel sw units; a source row dh units high, a
// destination row sh units), but gathered in two separable steps: each source
// row is first added, weighted by its vertical share, into per-source-column
// sums of the destination row it meets; when a destination row is complete
// those column sums are combined with the horizontal shares. All of it is
// integer arithmetic, so the totals are exactly the walk's, and every output
// is the exactly rounded mean (halves up).
#include "proxy/Downsample.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "proxy/MapFileProxyBitmap.h"
#include "proxy/ProxyIterator.h"

namespace vlm {
namespace {

// How the channels of one pixel lie in memory: consecutive samples of
// `Sample` (16-bit ones little-endian), averaged independently.
template <typename SampleT, uint32_t ChannelCount>
struct PixelLayout {
    using Sample = SampleT;
    static constexpr uint32_t kChannels = ChannelCount;
    static constexpr uint32_t kMaxSample = sizeof(Sample) == 1 ? 255u : 65535u;

    static uint32_t Load(const uint8_t* row, size_t index) {
        if constexpr (sizeof(Sample) == 1) {
            return row[index];
        } else {
            return uint32_t{row[2 * index]} | (uint32_t{row[2 * index + 1]} << 8);
        }
    }
    static void Store(uint8_t* row, size_t index, uint32_t value) {
        if constexpr (sizeof(Sample) == 1) {
            row[index] = static_cast<uint8_t>(value);
        } else {
            row[2 * index] = static_cast<uint8_t>(value);
            row[2 * index + 1] = static_cast<uint8_t>(value >> 8);
        }
    }
};

using Rgb24Layout = PixelLayout<uint8_t, 3>;
using Quad32Layout = PixelLayout<uint8_t, 4>;  // ARGB and CMYK alike
using Gray16Layout = PixelLayout<uint16_t, 1>;

// The mean sum / divisor rounded to the nearest integer, halves up, exactly:
// one floating-point estimate, then an integer check that corrects it by one
// where the estimate of a half fell just below it.
class RoundedMean {
public:
    explicit RoundedMean(uint64_t divisor)
        : divisor_(divisor), twoDivisor_(2 * divisor), inverse_(1.0 / static_cast<double>(divisor)) {}

    uint32_t operator()(uint64_t sum) const {
        uint64_t mean = static_cast<uint64_t>(static_cast<double>(sum) * inverse_ + 0.5);
        const uint64_t target = 2 * sum + divisor_;  // mean is floor(target / twoDivisor_)
        if (mean * twoDivisor_ > target) {
            --mean;
        } else if ((mean + 1) * twoDivisor_ <= target) {
            ++mean;
        }
        return static_cast<uint32_t>(mean);
    }

private:
    uint64_t divisor_;
    uint64_t twoDivisor_;
    double inverse_;
};

// Takes the source rows one at a time; after an AddRow that returns true the
// completed destination row must be written with WriteRow, while the source
// row passed to that AddRow is still readable.
class RowAverager {
public:
    virtual ~RowAverager() = default;
    virtual bool AddRow(const uint8_t* sourceRow) = 0;
    virtual void WriteRow(uint8_t* destinationRow) = 0;
};

// sw = 2 dw and sh = 2 dh: every destination sample is the rounded mean of
// exactly four source samples, (a + b + c + d + 2) / 4.
template <class Layout>
class HalvingAverager final : public RowAverager {
public:
    HalvingAverager(uint32_t sw, uint32_t dw)
        : dw_(dw), firstRow_(size_t{sw} * Layout::kChannels * sizeof(typename Layout::Sample)) {}

    bool AddRow(const uint8_t* sourceRow) override {
        if (!haveFirst_) {
            std::memcpy(firstRow_.data(), sourceRow, firstRow_.size());
            haveFirst_ = true;
            return false;
        }
        secondRow_ = sourceRow;
        haveFirst_ = false;
        return true;
    }

    void WriteRow(uint8_t* destinationRow) override {
        constexpr uint32_t C = Layout::kChannels;
        const uint8_t* a = firstRow_.data();
        const uint8_t* b = secondRow_;
        for (size_t j = 0; j < dw_; ++j) {
            const size_t left = 2 * j * C;
            for (uint32_t c = 0; c < C; ++c) {
                const uint32_t sum = Layout::Load(a, left + c) + Layout::Load(a, left + C + c) +
                                     Layout::Load(b, left + c) + Layout::Load(b, left + C + c);
                Layout::Store(destinationRow, j * C + c, (sum + 2) >> 2);
            }
        }
    }

private:
    size_t dw_;
    std::vector<uint8_t> firstRow_;
    const uint8_t* secondRow_ = nullptr;
    bool haveFirst_ = false;
};

// Any ratio. `Acc` holds the vertically weighted column sums of one
// destination row: 32 bits when sh x the largest sample fits, else 64.
template <class Layout, typename Acc>
class GenericAverager final : public RowAverager {
public:
    GenericAverager(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh)
        : sh_(sh), dw_(dw), dh_(dh), samples_(size_t{sw} * Layout::kChannels),
          remainder_(sh), mean_(uint64_t{sw} * sh) {
        BuildColumnTables(sw, dw);
        const size_t half = samples_ + size_t{span_} * Layout::kChannels;
        sums_.assign(2 * half, Acc{0});
        current_ = sums_.data();
        other_ = sums_.data() + half;
    }

    bool AddRow(const uint8_t* sourceRow) override {
        // Vertical split of this row between the current destination row and
        // the next one, in units where a source row is dh high.
        remainder_ -= dh_;
        uint64_t w1 = dh_;
        uint64_t w2 = 0;
        const bool completing = remainder_ <= 0;
        if (completing) {
            w2 = static_cast<uint64_t>(-remainder_);
            w1 = dh_ - w2;
            remainder_ += sh_;
        }
        const Acc a1 = static_cast<Acc>(w1);
        Acc* current = current_;
        if (w2 == 0) {
            for (size_t i = 0; i < samples_; ++i) current[i] += a1 * static_cast<Acc>(Layout::Load(sourceRow, i));
        } else {
            const Acc a2 = static_cast<Acc>(w2);
            Acc* other = other_;
            for (size_t i = 0; i < samples_; ++i) {
                const Acc v = static_cast<Acc>(Layout::Load(sourceRow, i));
                current[i] += a1 * v;
                other[i] += a2 * v;
            }
        }
        return completing;
    }

    void WriteRow(uint8_t* destinationRow) override {
        switch (span_) {
            case 1: Combine<1>(destinationRow); break;
            case 2: Combine<2>(destinationRow); break;
            case 3: Combine<3>(destinationRow); break;
            case 4: Combine<4>(destinationRow); break;
            default: Combine<0>(destinationRow); break;
        }
        std::fill(current_, current_ + samples_, Acc{0});
        std::swap(current_, other_);
    }

private:
    // Horizontal shares, from the walk over the source pixels: column j takes
    // weights_[j * span_ + k] units of source pixel firstColumn_[j] + k.
    void BuildColumnTables(uint32_t sw, uint32_t dw) {
        std::vector<uint32_t> pixelCount(dw + 1, 0);
        firstColumn_.assign(dw + 1, 0);
        std::vector<bool> seen(dw + 1, false);
        // First pass: which source pixels reach which column.
        auto walk = [&](auto&& visit) {
            int64_t xr = sw;
            uint32_t j = 0;
            for (uint32_t x = 0; x < sw; ++x) {
                xr -= dw;
                if (xr >= 0) {
                    visit(j, x, static_cast<uint32_t>(dw));
                } else {
                    visit(j, x, static_cast<uint32_t>(dw + xr));
                    visit(j + 1, x, static_cast<uint32_t>(-xr));
                }
                if (xr <= 0) {
                    ++j;
                    xr += sw;
                }
            }
        };
        walk([&](uint32_t j, uint32_t x, uint32_t weight) {
            if (weight == 0) return;
            if (!seen[j]) {
                seen[j] = true;
                firstColumn_[j] = x;
            }
            ++pixelCount[j];
        });
        span_ = 1;
        for (uint32_t j = 0; j < dw; ++j) span_ = std::max(span_, pixelCount[j]);
        weights_.assign(size_t{dw} * span_, 0);
        walk([&](uint32_t j, uint32_t x, uint32_t weight) {
            if (weight == 0 || j >= dw) return;
            weights_[size_t{j} * span_ + (x - firstColumn_[j])] = weight;
        });
        firstColumn_.resize(dw);
    }

    template <uint32_t FixedSpan>
    void Combine(uint8_t* destinationRow) const {
        constexpr uint32_t C = Layout::kChannels;
        const uint32_t span = FixedSpan != 0 ? FixedSpan : span_;
        const Acc* sums = current_;
        for (size_t j = 0; j < dw_; ++j) {
            const Acc* base = sums + size_t{firstColumn_[j]} * C;
            const uint32_t* weight = weights_.data() + j * span;
            for (uint32_t c = 0; c < C; ++c) {
                uint64_t total = 0;
                for (uint32_t k = 0; k < span; ++k) total += uint64_t{weight[k]} * base[k * C + c];
                Layout::Store(destinationRow, j * C + c, mean_(total));
            }
        }
    }

    int64_t sh_;
    size_t dw_;
    int64_t dh_;
    size_t samples_;
    int64_t remainder_;
    RoundedMean mean_;
    uint32_t span_ = 1;
    std::vector<uint32_t> firstColumn_;
    std::vector<uint32_t> weights_;
    std::vector<Acc> sums_;
    Acc* current_ = nullptr;
    Acc* other_ = nullptr;
};

template <class Layout>
std::unique_ptr<RowAverager> MakeAverager(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                                          detail::PassKind kind) {
    if (kind == detail::PassKind::Auto && sw == 2 * uint64_t{dw} && sh == 2 * uint64_t{dh}) {
        return std::make_unique<HalvingAverager<Layout>>(sw, dw);
    }
    if (uint64_t{sh} * Layout::kMaxSample <= UINT32_MAX) {
        return std::make_unique<GenericAverager<Layout, uint32_t>>(sw, sh, dw, dh);
    }
    return std::make_unique<GenericAverager<Layout, uint64_t>>(sw, sh, dw, dh);
}

std::unique_ptr<RowAverager> MakeAveragerFor(uint32_t pixelFormat, uint32_t sw, uint32_t sh,
                                             uint32_t dw, uint32_t dh, detail::PassKind kind) {
    switch (pixelFormat) {
        case PixelFormat24bppRGB: return MakeAverager<Rgb24Layout>(sw, sh, dw, dh, kind);
        case PixelFormat32bppARGB:
        case PixelFormat32bppCMYK: return MakeAverager<Quad32Layout>(sw, sh, dw, dh, kind);
        case PixelFormat16bppGrayScale: return MakeAverager<Gray16Layout>(sw, sh, dw, dh, kind);
        default: return nullptr;
    }
}

// The level downsampler shared by the four variants.
bool DownsampleLevel(uint32_t variantFormat, MapFileProxyBitmap* level, MapFileProxyBitmap* parent,
                     uint32_t width, uint32_t height, BuildProgress* progress) {
    if (level == nullptr || parent == nullptr || parent->PixelFormat() != variantFormat) return false;
    const uint32_t sw = parent->Width();
    const uint32_t sh = parent->Height();
    if (sw < width || sh < height || uint64_t{sw} * sh > (uint64_t{1} << 32)) return false;
    if (!level->CreateProxyFile(variantFormat, sw, sh, width, height)) return false;

    const std::unique_ptr<RowAverager> averager =
        MakeAveragerFor(variantFormat, sw, sh, width, height, detail::PassKind::Auto);
    ProxyIterator baseProxyIterator;
    ProxyIterator scaleProxyIterator;
    baseProxyIterator.Init(parent, kFileMapRead);
    scaleProxyIterator.Init(level, kFileMapWrite);

    // A pass that cannot read every source row or write every destination row
    // leaves the level incomplete; it must not be taken for a finished one.
    uint32_t rowsWritten = 0;
    for (uint32_t r = 0; r < sh; ++r) {
        const uint8_t* sourceRow = baseProxyIterator.Next();
        if (sourceRow == nullptr) return false;
        if (averager->AddRow(sourceRow)) {
            uint8_t* destinationRow = scaleProxyIterator.Next();
            if (destinationRow == nullptr) return false;
            averager->WriteRow(destinationRow);
            ++rowsWritten;
        }
        if (progress != nullptr) progress->done.fetch_add(1, std::memory_order_relaxed);
    }
    // The last view of the level must reach the file intact.
    const bool flushed = scaleProxyIterator.view.Unmap();
    return flushed && rowsWritten == height;
}

}  // namespace

bool DownsampleRGB24(MapFileProxyBitmap* level, MapFileProxyBitmap* parent, uint32_t width,
                     uint32_t height, BuildProgress* progress) {
    return DownsampleLevel(PixelFormat24bppRGB, level, parent, width, height, progress);
}

bool DownsampleARGB32(MapFileProxyBitmap* level, MapFileProxyBitmap* parent, uint32_t width,
                      uint32_t height, BuildProgress* progress) {
    return DownsampleLevel(PixelFormat32bppARGB, level, parent, width, height, progress);
}

bool DownsampleCMYK32(MapFileProxyBitmap* level, MapFileProxyBitmap* parent, uint32_t width,
                      uint32_t height, BuildProgress* progress) {
    return DownsampleLevel(PixelFormat32bppCMYK, level, parent, width, height, progress);
}

bool DownsampleGray16(MapFileProxyBitmap* level, MapFileProxyBitmap* parent, uint32_t width,
                      uint32_t height, BuildProgress* progress) {
    return DownsampleLevel(PixelFormat16bppGrayScale, level, parent, width, height, progress);
}

namespace detail {

bool DownsampleSizesAdmitted(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
    return dw >= 1 && dh >= 1 && dw <= sw && dh <= sh && uint64_t{sw} * sh <= (uint64_t{1} << 32);
}

bool DownsamplePass(uint32_t pixelFormat, const uint8_t* source, size_t sourceStride, uint32_t sw,
                    uint32_t sh, uint8_t* destination, size_t destinationStride, uint32_t dw,
                    uint32_t dh, PassKind kind) {
    if (source == nullptr || destination == nullptr || !DownsampleSizesAdmitted(sw, sh, dw, dh)) {
        return false;
    }
    const std::unique_ptr<RowAverager> averager = MakeAveragerFor(pixelFormat, sw, sh, dw, dh, kind);
    if (!averager) return false;
    uint8_t* destinationRow = destination;
    for (uint32_t r = 0; r < sh; ++r) {
        if (averager->AddRow(source + r * sourceStride)) {
            averager->WriteRow(destinationRow);
            destinationRow += destinationStride;
        }
    }
    return true;
}

}  // namespace detail
}  // namespace vlm
