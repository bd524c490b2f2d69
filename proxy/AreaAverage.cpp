// Area averaging of rows in memory, one template over the pixel layout.
//
// The sums are those of the straightforward walk (a source pixel is dw units
// wide, a destination pixel sw units; a source row dh units high, a
// destination row sh units), but gathered in two separable steps: each source
// row is first added, weighted by its vertical share, into per-source-column
// sums of the destination row it meets; when a destination row is complete
// those column sums are combined with the horizontal shares. Every total is
// exact (integers, or doubles holding integers below 2^53), so it equals the
// walk's, and every output is the exactly rounded mean (halves up). An exact
// 2:1 reduction takes a shortcut with the same results.
#include "proxy/AreaAverage.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bitmap/PixelFormat.h"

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
// floor((2 sum + divisor) / (2 divisor)). Up to a divisor of 2^32 the quotient
// is computed in double arithmetic with an absolute error below 2^-35, nudge
// included (numerator below 2^50, result below 2^16), while a quotient that is
// not an integer lies at least 1 / (2 divisor) >= 2^-33 below the next
// integer; adding 2^-34 before truncating therefore lands every quotient,
// exact integers included, on the right side. (Multiplying the sum by
// 1 / divisor and adding 0.5 would round some halves down: 49,151.5 at
// 256 x 196 -> 128 x 98 gives 49,151.) Larger divisors (passes over more than
// 2^32 source pixels) leave too narrow a margin for that; their quotient is
// an integer division, exact while the numerator, below divisor x 2^17,
// stays below 2^64.
class RoundedMean {
public:
    explicit RoundedMean(uint64_t divisor)
        : divisor_(divisor),
          inverse_(1.0 / (2.0 * static_cast<double>(divisor))),
          inDouble_(divisor <= kMaxDoubleDivisor) {}

    static constexpr double kNudge = 1.0 / 17179869184.0;  // 2^-34
    static constexpr uint64_t kMaxDoubleDivisor = uint64_t{1} << 32;

    uint32_t operator()(uint64_t sum) const {
        if (!inDouble_) return static_cast<uint32_t>((2 * sum + divisor_) / (2 * divisor_));
        // The numerator stays below 2^50, so the signed conversions (single
        // instructions, unlike the unsigned ones) are exact.
        const auto numerator = static_cast<int64_t>(2 * sum + divisor_);
        return static_cast<uint32_t>(
            static_cast<int64_t>(static_cast<double>(numerator) * inverse_ + kNudge));
    }

    // The double lanes round as operator() does only up to kMaxDoubleDivisor.
    bool InDouble() const { return inDouble_; }
    double Divisor() const { return static_cast<double>(divisor_); }
    double Inverse() const { return inverse_; }

private:
    uint64_t divisor_;
    double inverse_;
    bool inDouble_;
};

// Where a pass of sh source rows into dh rows restarts to give destination
// row `row` on, and the vertical remainder it has there. Row 0: the start.
// Otherwise the source row that completes destination row - 1 (its share of
// `row` is what a pass from the start would carry over), with the remainder
// such a pass has before it: row x sh - first x dh.
RestartPoint RestartRows(uint32_t row, int64_t sh, int64_t dh, int64_t& remainder) {
    if (row == 0) {
        remainder = sh;
        return {0, 0};
    }
    const int64_t edge = int64_t{row} * sh;
    const int64_t first = (edge + dh - 1) / dh - 1;
    remainder = edge - first * dh;
    return {static_cast<uint32_t>(first), 1};
}

// Adds weight x sample for `count` samples of a row to `sums` (and, for a
// row split between two destination rows, the second weight to `other`).
template <class Layout, typename Acc>
void AccumulateRow(Acc* sums, const uint8_t* row, size_t count, uint64_t weight) {
    const Acc w = static_cast<Acc>(weight);
    for (size_t i = 0; i < count; ++i) sums[i] += w * static_cast<Acc>(Layout::Load(row, i));
}

template <class Layout, typename Acc>
void AccumulateSplitRow(Acc* sums, Acc* other, const uint8_t* row, size_t count, uint64_t weight,
                        uint64_t otherWeight) {
    const Acc w = static_cast<Acc>(weight);
    const Acc w2 = static_cast<Acc>(otherWeight);
    for (size_t i = 0; i < count; ++i) {
        const Acc v = static_cast<Acc>(Layout::Load(row, i));
        sums[i] += w * v;
        other[i] += w2 * v;
    }
}

#if defined(__SSE2__)
// 32-bit sums with weights below 2^16: the products of 16-bit lanes give the
// exact 32-bit results in two halves (low and high words).
inline void AddProducts(uint32_t* sums, __m128i samples16, __m128i weight16) {
    const __m128i low = _mm_mullo_epi16(samples16, weight16);
    const __m128i high = _mm_mulhi_epu16(samples16, weight16);
    __m128i* out = reinterpret_cast<__m128i*>(sums);
    _mm_storeu_si128(out, _mm_add_epi32(_mm_loadu_si128(out), _mm_unpacklo_epi16(low, high)));
    _mm_storeu_si128(out + 1,
                     _mm_add_epi32(_mm_loadu_si128(out + 1), _mm_unpackhi_epi16(low, high)));
}

// Eight samples of the row from sample `i` on, as 16-bit lanes.
template <class Layout>
__m128i LoadSamples16(const uint8_t* row, size_t i, __m128i zero, bool high) {
    if constexpr (sizeof(typename Layout::Sample) == 1) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        return high ? _mm_unpackhi_epi8(bytes, zero) : _mm_unpacklo_epi8(bytes, zero);
    } else {
        (void)zero;
        (void)high;
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * i));
    }
}

template <class Layout>
void AccumulateRowNarrow(uint32_t* sums, const uint8_t* row, size_t count, uint64_t weight) {
    constexpr size_t kStep = sizeof(typename Layout::Sample) == 1 ? 16 : 8;
    const __m128i w = _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(weight)));
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + kStep <= count; i += kStep) {
        AddProducts(sums + i, LoadSamples16<Layout>(row, i, zero, false), w);
        if constexpr (kStep == 16)
            AddProducts(sums + i + 8, LoadSamples16<Layout>(row, i, zero, true), w);
    }
    AccumulateRow<Layout, uint32_t>(sums + i, row + i * sizeof(typename Layout::Sample), count - i,
                                    weight);
}

// Adds a row of bytes to 16-bit running totals, unweighted.
inline void AddBytesTo16(uint16_t* totals, const uint8_t* row, size_t count) {
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        __m128i* out = reinterpret_cast<__m128i*>(totals + i);
        _mm_storeu_si128(out, _mm_add_epi16(_mm_loadu_si128(out), _mm_unpacklo_epi8(bytes, zero)));
        _mm_storeu_si128(out + 1,
                         _mm_add_epi16(_mm_loadu_si128(out + 1), _mm_unpackhi_epi8(bytes, zero)));
    }
    for (; i < count; ++i) totals[i] = static_cast<uint16_t>(totals[i] + row[i]);
}

template <class Layout>
void AccumulateSplitRowNarrow(uint32_t* sums, uint32_t* other, const uint8_t* row, size_t count,
                              uint64_t weight, uint64_t otherWeight) {
    constexpr size_t kStep = sizeof(typename Layout::Sample) == 1 ? 16 : 8;
    const __m128i w = _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(weight)));
    const __m128i w2 = _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(otherWeight)));
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + kStep <= count; i += kStep) {
        const __m128i low = LoadSamples16<Layout>(row, i, zero, false);
        AddProducts(sums + i, low, w);
        AddProducts(other + i, low, w2);
        if constexpr (kStep == 16) {
            const __m128i high = LoadSamples16<Layout>(row, i, zero, true);
            AddProducts(sums + i + 8, high, w);
            AddProducts(other + i + 8, high, w2);
        }
    }
    AccumulateSplitRow<Layout, uint32_t>(sums + i, other + i,
                                         row + i * sizeof(typename Layout::Sample), count - i,
                                         weight, otherWeight);
}
#endif

#if defined(__SSE2__)
// The column combination for 8-bit pixels of three or four channels, in
// double lanes: every product and partial sum stays below 2^41 and is exact,
// and the rounding is the same sequence of double operations as RoundedMean's,
// so the bytes are identical. The column sums must stay below 2^31 (signed
// conversion) and hold one readable entry past the last pixel's channels.
template <uint32_t C, size_t... K>
void CombineByteColumnsSse2(uint8_t* destinationRow, size_t columns, const uint32_t* sums,
                            const uint32_t* first, const double* weights, const RoundedMean& mean,
                            std::index_sequence<K...>) {
    static_assert(C == 3 || C == 4, "three or four channels");
    constexpr size_t kSpan = sizeof...(K);
    const __m128d divisor = _mm_set1_pd(mean.Divisor());
    const __m128d inverse = _mm_set1_pd(mean.Inverse());
    const __m128d nudge = _mm_set1_pd(RoundedMean::kNudge);
    for (size_t j = 0; j < columns; ++j, weights += kSpan) {
        const uint32_t* base = sums + size_t{first[j]} * C;
        __m128d low = _mm_setzero_pd();   // channels 0 and 1
        __m128d high = _mm_setzero_pd();  // channels 2 and 3 (for three channels, 3 is unused)
        auto add = [&](size_t k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + k * C));
            const __m128d w = _mm_set1_pd(weights[k]);
            low = _mm_add_pd(low, _mm_mul_pd(_mm_cvtepi32_pd(v), w));
            high = _mm_add_pd(high, _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0x0E)), w));
        };
        (add(K), ...);
        low = _mm_add_pd(_mm_mul_pd(_mm_add_pd(_mm_add_pd(low, low), divisor), inverse), nudge);
        high = _mm_add_pd(_mm_mul_pd(_mm_add_pd(_mm_add_pd(high, high), divisor), inverse), nudge);
        const __m128i means = _mm_unpacklo_epi64(_mm_cvttpd_epi32(low), _mm_cvttpd_epi32(high));
        const __m128i words = _mm_packs_epi32(means, means);
        const auto packed =
            static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
        uint8_t* out = destinationRow + j * C;
        if (C == 4 || j + 1 < columns) {
            // For three channels the fourth byte lands on the next column's
            // first, which that column then writes.
            std::memcpy(out, &packed, 4);
        } else {
            std::memcpy(out, &packed, 3);
        }
    }
}
#endif

#if defined(__SSE2__)
// (sum of four 16-bit lanes + 2) / 4 for two vectors, packed to bytes.
inline __m128i QuarterRounded(__m128i low, __m128i high) {
    const __m128i two = _mm_set1_epi16(2);
    return _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(low, two), 2),
                            _mm_srli_epi16(_mm_add_epi16(high, two), 2));
}

// The exact halving of rows `a` and `b` of 8-bit pixels of C channels into
// `out`, for as many leading destination pixels as whole vectors cover; the
// rest is left to the caller. Returns how many pixels were written. Loads
// stay within the 2 C x `columns` source bytes and stores within the C x
// `columns` destination bytes.
template <uint32_t C>
size_t HalveBytesSse2(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t columns) {
    static_assert(C == 3 || C == 4, "three or four channels");
    const __m128i zero = _mm_setzero_si128();
    const auto load = [](const uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    size_t j = 0;
    if constexpr (C == 4) {
        // Four destination pixels from eight source pixels a row.
        for (; j + 4 <= columns; j += 4) {
            __m128i pairs[2];
            for (size_t half = 0; half < 2; ++half) {
                const __m128i top = load(a + 8 * j + 16 * half);
                const __m128i bottom = load(b + 8 * j + 16 * half);
                // Columns summed down: source pixels 0, 1 and 2, 3 of this half.
                const __m128i first = _mm_add_epi16(_mm_unpacklo_epi8(top, zero),
                                                    _mm_unpacklo_epi8(bottom, zero));
                const __m128i second = _mm_add_epi16(_mm_unpackhi_epi8(top, zero),
                                                     _mm_unpackhi_epi8(bottom, zero));
                // Each pixel added to its right neighbour: one destination pixel a vector.
                pairs[half] = _mm_unpacklo_epi64(_mm_add_epi16(first, _mm_srli_si128(first, 8)),
                                                 _mm_add_epi16(second, _mm_srli_si128(second, 8)));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * j),
                             QuarterRounded(pairs[0], pairs[1]));
        }
    } else {
        // Sixteen source bytes from 6 j on, each added to the byte one pixel
        // to its right, hold destination pixels j, j + 1 and j + 2 at bytes
        // 0, 6 and 12; they are stored four bytes at a time, each store's
        // fourth byte overwritten by the next. The loads reach byte 6 j + 19
        // and the stores byte 3 j + 10, within the rows while j + 4 <= columns.
        for (; j + 4 <= columns; j += 3) {
            const uint8_t* top = a + 6 * j;
            const uint8_t* bottom = b + 6 * j;
            const __m128i t0 = load(top), t3 = load(top + 3);
            const __m128i b0 = load(bottom), b3 = load(bottom + 3);
            const auto sum4 = [](__m128i p, __m128i q, __m128i r, __m128i s) {
                return _mm_add_epi16(_mm_add_epi16(p, q), _mm_add_epi16(r, s));
            };
            const __m128i low =
                sum4(_mm_unpacklo_epi8(t0, zero), _mm_unpacklo_epi8(t3, zero),
                     _mm_unpacklo_epi8(b0, zero), _mm_unpacklo_epi8(b3, zero));
            const __m128i high =
                sum4(_mm_unpackhi_epi8(t0, zero), _mm_unpackhi_epi8(t3, zero),
                     _mm_unpackhi_epi8(b0, zero), _mm_unpackhi_epi8(b3, zero));
            const __m128i means = QuarterRounded(low, high);
            uint8_t* target = out + 3 * j;
            const auto store = [](uint8_t* p, __m128i v) {
                const auto word = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
                std::memcpy(p, &word, 4);
            };
            store(target, means);
            store(target + 3, _mm_srli_si128(means, 6));
            store(target + 6, _mm_srli_si128(means, 12));
        }
    }
    return j;
}
#endif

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

    RestartPoint Restart(uint32_t row) override {
        haveFirst_ = false;
        return {2 * row, 0};
    }

    void WriteRow(uint8_t* destinationRow) override {
        constexpr uint32_t C = Layout::kChannels;
        const uint8_t* a = firstRow_.data();
        const uint8_t* b = secondRow_;
        size_t j = 0;
#if defined(__SSE2__)
        if constexpr (sizeof(typename Layout::Sample) == 1 && (C == 3 || C == 4))
            j = HalveBytesSse2<C>(destinationRow, a, b, dw_);
#endif
        for (; j < dw_; ++j) {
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
        : sh_(sh),
          dw_(dw),
          dh_(dh),
          samples_(size_t{sw} * Layout::kChannels),
          remainder_(sh),
          mean_(uint64_t{sw} * sh) {
        BuildColumnTables(sw, dw);
        doubleWeights_.assign(weights_.begin(), weights_.end());
        signedSums_ = uint64_t{sh} * Layout::kMaxSample <= INT32_MAX;
        const size_t half = samples_ + size_t{span_} * Layout::kChannels;
        sums_.assign(2 * half, Acc{0});
        current_ = sums_.data();
        other_ = sums_.data() + half;
#if defined(__SSE2__)
        // From four source rows a destination row on, most rows are whole.
        batched_ = sizeof(typename Layout::Sample) == 1 && std::is_same_v<Acc, uint32_t> &&
                   sh >= 4 * uint64_t{dh};
        if (batched_) pending_.assign(samples_, 0);
#endif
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
#if defined(__SSE2__)
        if constexpr (std::is_same_v<Acc, uint32_t>) {
            if (dh_ <= 65535) {
                if constexpr (sizeof(typename Layout::Sample) == 1) {
                    // Rows wholly within the destination row all weigh dh_:
                    // their bytes are totalled first and weighted once.
                    if (w2 == 0 && batched_) {
                        AddBytesTo16(pending_.data(), sourceRow, samples_);
                        if (++pendingRows_ == kMaxPendingRows || completing) FlushPending();
                        return completing;
                    }
                    FlushPending();
                }
                if (w2 == 0) {
                    AccumulateRowNarrow<Layout>(current_, sourceRow, samples_, w1);
                } else {
                    AccumulateSplitRowNarrow<Layout>(current_, other_, sourceRow, samples_, w1, w2);
                }
                return completing;
            }
        }
#endif
        if (w2 == 0) {
            AccumulateRow<Layout, Acc>(current_, sourceRow, samples_, w1);
        } else {
            AccumulateSplitRow<Layout, Acc>(current_, other_, sourceRow, samples_, w1, w2);
        }
        return completing;
    }

    RestartPoint Restart(uint32_t row) override {
        std::fill(sums_.begin(), sums_.end(), Acc{0});
        std::fill(pending_.begin(), pending_.end(), uint16_t{0});
        pendingRows_ = 0;
        current_ = sums_.data();
        other_ = sums_.data() + sums_.size() / 2;
        return RestartRows(row, sh_, dh_, remainder_);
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

    // Destination column j, channel Ch: the horizontal shares of the column
    // sums. Written out for a fixed span so that nothing loops.
    template <size_t Ch, size_t... K>
    static uint64_t ChannelTotal(const uint64_t* weight, const Acc* base,
                                 std::index_sequence<K...>) {
        constexpr size_t C = Layout::kChannels;
        return (uint64_t{0} + ... + (weight[K] * base[K * C + Ch]));
    }

    template <size_t... K, size_t... Ch>
    static void CombineColumn(uint8_t* destinationRow, size_t j, const uint64_t* weight,
                              const Acc* base, const RoundedMean mean,
                              std::index_sequence<K...> spans, std::index_sequence<Ch...>) {
        constexpr size_t C = Layout::kChannels;
        // All channels first, stores last: a byte store may alias anything.
        const uint32_t values[C] = {mean(ChannelTotal<Ch>(weight, base, spans))...};
        (Layout::Store(destinationRow, j * C + Ch, values[Ch]), ...);
    }

    template <uint32_t FixedSpan>
    void Combine(uint8_t* destinationRow) const {
        constexpr uint32_t C = Layout::kChannels;
        const Acc* const sums = current_;
        const uint32_t* const first = firstColumn_.data();
        const uint64_t* weight = weights_.data();
        const RoundedMean mean = mean_;
        const size_t columns = dw_;
        const uint32_t span = FixedSpan != 0 ? FixedSpan : span_;
        if constexpr (FixedSpan != 0) {
#if defined(__SSE2__)
            if constexpr (std::is_same_v<Acc, uint32_t> && sizeof(typename Layout::Sample) == 1 &&
                          (C == 3 || C == 4)) {
                if (signedSums_ && mean.InDouble()) {
                    CombineByteColumnsSse2<C>(destinationRow, columns, sums, first,
                                              doubleWeights_.data(), mean,
                                              std::make_index_sequence<FixedSpan>());
                    return;
                }
            }
#endif
            for (size_t j = 0; j < columns; ++j, weight += FixedSpan) {
                CombineColumn(destinationRow, j, weight, sums + size_t{first[j]} * C, mean,
                              std::make_index_sequence<FixedSpan>(), std::make_index_sequence<C>());
            }
        } else {
            for (size_t j = 0; j < columns; ++j, weight += span) {
                const Acc* base = sums + size_t{first[j]} * C;
                uint32_t values[C];
                for (uint32_t c = 0; c < C; ++c) {
                    uint64_t total = 0;
                    for (uint32_t k = 0; k < span; ++k) total += weight[k] * base[k * C + c];
                    values[c] = mean(total);
                }
                for (uint32_t c = 0; c < C; ++c)
                    Layout::Store(destinationRow, j * C + c, values[c]);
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
    std::vector<uint64_t> weights_;
    std::vector<double> doubleWeights_;  // the same, for the double lanes
    bool signedSums_ = false;            // column sums stay below 2^31
    std::vector<Acc> sums_;
    Acc* current_ = nullptr;
    Acc* other_ = nullptr;
#if defined(__SSE2__)
    // Bytes of whole rows not yet weighted into current_; 257 rows of 255
    // fill 16 bits.
    static constexpr uint32_t kMaxPendingRows = 65535 / 255;
    bool batched_ = false;
    std::vector<uint16_t> pending_;
    uint32_t pendingRows_ = 0;

    void FlushPending() {
        if (pendingRows_ == 0) return;
        AccumulateRowNarrow<PixelLayout<uint16_t, Layout::kChannels>>(
            current_, reinterpret_cast<const uint8_t*>(pending_.data()), samples_,
            static_cast<uint64_t>(dh_));
        std::fill(pending_.begin(), pending_.end(), uint16_t{0});
        pendingRows_ = 0;
    }
#endif
};

// PixelFormat32bppARGB with colours weighted by alpha: each colour is the
// mean of the source colours weighted by area times alpha, so that a fully
// transparent pixel lends its colour to nobody; alpha is the plain area mean.
// Where every covered pixel is transparent the colours are their plain area
// means, as without weighting. Sums are exact integers (area shares up to
// 2^46 times alpha times colour stay below 2^62) and every output is the
// exactly rounded quotient, halves up. Straightforward rather than fast: it
// serves only images drawn with transparent nodata.
class AlphaWeightedAverager final : public RowAverager {
public:
    AlphaWeightedAverager(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh)
        : sh_(sh), dw_(dw), dh_(dh), remainder_(sh), area_(uint64_t{sw} * sh),
          sums_(2 * size_t{dw} * kSums, 0) {
        current_ = sums_.data();
        other_ = sums_.data() + size_t{dw} * kSums;
        // The horizontal walk: source pixel x gives `left` units to column
        // `column` and `right` units to the next one.
        shares_.resize(sw);
        int64_t xr = sw;
        uint32_t j = 0;
        for (uint32_t x = 0; x < sw; ++x) {
            xr -= dw;
            if (xr >= 0) {
                shares_[x] = {j, dw, 0};
            } else {
                shares_[x] = {j, static_cast<uint32_t>(dw + xr), static_cast<uint32_t>(-xr)};
            }
            if (xr <= 0) {
                ++j;
                xr += sw;
            }
        }
    }

    bool AddRow(const uint8_t* sourceRow) override {
        remainder_ -= dh_;
        uint64_t w1 = static_cast<uint64_t>(dh_);
        uint64_t w2 = 0;
        const bool completing = remainder_ <= 0;
        if (completing) {
            w2 = static_cast<uint64_t>(-remainder_);
            w1 = static_cast<uint64_t>(dh_) - w2;
            remainder_ += sh_;
        }
        for (size_t x = 0; x < shares_.size(); ++x) {
            const Share& share = shares_[x];
            const uint8_t* px = sourceRow + 4 * x;
            Add(current_, share, px, w1);
            if (w2 != 0) Add(other_, share, px, w2);
        }
        return completing;
    }

    RestartPoint Restart(uint32_t row) override {
        std::fill(sums_.begin(), sums_.end(), uint64_t{0});
        current_ = sums_.data();
        other_ = sums_.data() + dw_ * kSums;
        return RestartRows(row, sh_, dh_, remainder_);
    }

    void WriteRow(uint8_t* destinationRow) override {
        for (size_t j = 0; j < dw_; ++j) {
            const uint64_t* s = current_ + j * kSums;
            uint8_t* out = destinationRow + 4 * j;
            for (size_t c = 0; c < 3; ++c)
                out[c] = static_cast<uint8_t>(s[3] != 0 ? Rounded(s[c], s[3])
                                                        : Rounded(s[4 + c], area_));
            out[3] = static_cast<uint8_t>(Rounded(s[3], area_));
        }
        std::fill(current_, current_ + dw_ * kSums, uint64_t{0});
        std::swap(current_, other_);
    }

private:
    // Per destination pixel: alpha-weighted blue, green, red; alpha; plain
    // blue, green, red.
    static constexpr size_t kSums = 7;

    struct Share {
        uint32_t column;
        uint32_t left;
        uint32_t right;
    };

    static uint64_t Rounded(uint64_t sum, uint64_t divisor) {
        return (2 * sum + divisor) / (2 * divisor);
    }

    void Add(uint64_t* row, const Share& share, const uint8_t* px, uint64_t vertical) const {
        AddTo(row + size_t{share.column} * kSums, px, share.left * vertical);
        // The last pixel of a row ends on the right edge: nothing to its right.
        if (share.right != 0) AddTo(row + (size_t{share.column} + 1) * kSums, px,
                                    share.right * vertical);
    }

    static void AddTo(uint64_t* s, const uint8_t* px, uint64_t weight) {
        const uint64_t alphaWeight = weight * px[3];
        for (size_t c = 0; c < 3; ++c) {
            s[c] += alphaWeight * px[c];
            s[4 + c] += weight * px[c];
        }
        s[3] += alphaWeight;
    }

    int64_t sh_;
    size_t dw_;
    int64_t dh_;
    int64_t remainder_;
    uint64_t area_;
    std::vector<Share> shares_;
    std::vector<uint64_t> sums_;
    uint64_t* current_ = nullptr;
    uint64_t* other_ = nullptr;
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

}  // namespace

std::unique_ptr<RowAverager> MakeRowAverager(uint32_t pixelFormat, uint32_t sw, uint32_t sh,
                                             uint32_t dw, uint32_t dh, detail::PassKind kind) {
    switch (pixelFormat) {
        case PixelFormat24bppRGB: return MakeAverager<Rgb24Layout>(sw, sh, dw, dh, kind);
        case PixelFormat32bppARGB:
        case PixelFormat32bppCMYK: return MakeAverager<Quad32Layout>(sw, sh, dw, dh, kind);
        case PixelFormat16bppGrayScale: return MakeAverager<Gray16Layout>(sw, sh, dw, dh, kind);
        default: return nullptr;
    }
}

std::unique_ptr<RowAverager> MakeAlphaWeightedAverager(uint32_t sw, uint32_t sh, uint32_t dw,
                                                       uint32_t dh) {
    return std::make_unique<AlphaWeightedAverager>(sw, sh, dw, dh);
}

namespace detail {

bool DownsampleSizesAdmitted(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
    return dw >= 1 && dh >= 1 && dw <= sw && dh <= sh && uint64_t{sw} * sh <= kMaxPassSourcePixels;
}

bool DownsamplePass(uint32_t pixelFormat, const uint8_t* source, size_t sourceStride, uint32_t sw,
                    uint32_t sh, uint8_t* destination, size_t destinationStride, uint32_t dw,
                    uint32_t dh, PassKind kind, bool alphaWeighted) {
    if (source == nullptr || destination == nullptr || !DownsampleSizesAdmitted(sw, sh, dw, dh)) {
        return false;
    }
    if (alphaWeighted && pixelFormat != PixelFormat32bppARGB) return false;
    const std::unique_ptr<RowAverager> averager =
        alphaWeighted ? MakeAlphaWeightedAverager(sw, sh, dw, dh)
                      : MakeRowAverager(pixelFormat, sw, sh, dw, dh, kind);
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

uint32_t RoundedAreaMean(uint64_t sum, uint64_t divisor) { return RoundedMean(divisor)(sum); }

}  // namespace detail
}  // namespace vlm
