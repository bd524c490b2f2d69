// Area averaging in memory against worked examples and an exact reference.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "proxy/AreaAverage.h"
#include "proxy/AreaAverageReference.h"
#include "proxy/ProxyTestHelpers.h"

namespace {

using vlm::detail::DownsamplePass;
using vlm::detail::PassKind;
using vlmtest::GetSample;
using vlmtest::kLayouts;
using vlmtest::Layout;
using vlmtest::PutSample;
using vlmtest::Reference;

// Checks DownsamplePass, which shrinks an image by averaging the source area under each
// destination pixel, and the helpers behind it. Small cases go from sample lists through
// FromSamples, RunPass and ToSamples and are compared with means worked out by hand; random images
// are compared byte for byte with Reference or AlphaReference. Many tests run both PassKind::Auto
// and PassKind::Generic, since the result must not depend on the kind chosen. Others cover
// rounding, untouched padding, refused sizes and formats, and colours weighted by alpha.
std::vector<uint8_t> RunPass(const Layout& layout, const std::vector<uint8_t>& source,
                             size_t sourceStride, uint32_t sw, uint32_t sh, uint32_t dw,
                             uint32_t dh, size_t destinationStride,
                             PassKind kind = PassKind::Auto) {
    std::vector<uint8_t> out(destinationStride * dh, 0);
    // This has to be an EXPECT: a fatal ASSERT returns without a value, so it cannot stand in a
    // function that returns a vector. After a refusal the caller still gets a buffer of the full
    // size to compare.
    EXPECT_TRUE(DownsamplePass(layout.format, source.data(), sourceStride, sw, sh, out.data(),
                               destinationStride, dw, dh, kind));
    return out;
}

// Source rows given as sample values, one list per row.
std::vector<uint8_t> FromSamples(const Layout& layout,
                                 const std::vector<std::vector<uint32_t>>& rows, size_t stride) {
    // Bytes not covered by a row's samples stay zero. The stride is in bytes while a row lists
    // samples, so it must be at least the sample count times sampleBytes.
    std::vector<uint8_t> bytes(stride * rows.size(), 0);
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t i = 0; i < rows[r].size(); ++i)
            PutSample(layout, bytes.data() + r * stride, i, rows[r][i]);
    }
    return bytes;
}

// Flattens the rows into one list and skips the padding at each row's end, so images with
// different strides can be compared by value. samplesPerRow counts channels, not pixels.
std::vector<uint32_t> ToSamples(const Layout& layout, const std::vector<uint8_t>& bytes,
                                size_t stride, uint32_t rows, uint32_t samplesPerRow) {
    std::vector<uint32_t> samples;
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t i = 0; i < samplesPerRow; ++i)
            samples.push_back(GetSample(layout, bytes.data() + r * stride, i));
    }
    return samples;
}

// The single-channel worked examples, run on every layout with the same
// value in every channel of a pixel (channels are averaged independently).
struct WorkedExample {
    // One value per pixel here; the test repeats it for each channel of the layout.
    std::vector<std::vector<uint32_t>> rows;
    uint32_t sw, sh, dw, dh;
    // Destination pixels row by row, dw x dh values in all.
    std::vector<uint32_t> expected;
};

TEST(DownsamplePass, WorkedExamplesOnEveryLayoutAndBothPaths) {
    // In the first example the left block is (10 + 20 + 50 + 60) / 4 = 35 and the right one 221 /
    // 4 = 55.25, which rounds to 55. The second has columns 1.5 source pixels wide: (0 + 90 / 2) /
    // 1.5 = 30 and (90 / 2 + 255) / 1.5 = 200. The third splits the middle pixel: (10 + 20 + 15) /
    // 2.5 = 18 and (15 + 40 + 50) / 2.5 = 42.
    const WorkedExample examples[] = {
        {{{10, 20, 30, 41}, {50, 60, 70, 80}}, 4, 2, 2, 1, {35, 55}},
        {{{0, 90, 255}}, 3, 1, 2, 1, {30, 200}},
        {{{10, 20, 30, 40, 50}}, 5, 1, 2, 1, {18, 42}},
    };
    for (const Layout& layout : kLayouts) {
        for (const WorkedExample& example : examples) {
            std::vector<std::vector<uint32_t>> rows;
            for (const auto& row : example.rows) {
                std::vector<uint32_t> samples;
                // Repeats the pixel's value once per channel, so 10 becomes 10, 10, 10 for RGB24
                // and stays a single 10 for Gray16.
                for (uint32_t v : row) samples.insert(samples.end(), layout.channels, v);
                rows.push_back(samples);
            }
            const size_t stride = size_t{example.sw} * layout.PixelBytes();
            const size_t outStride = size_t{example.dw} * layout.PixelBytes();
            const auto source = FromSamples(layout, rows, stride);
            std::vector<uint32_t> expected;
            for (uint32_t v : example.expected) expected.insert(expected.end(), layout.channels, v);
            for (PassKind kind : {PassKind::Auto, PassKind::Generic}) {
                const auto out = RunPass(layout, source, stride, example.sw, example.sh, example.dw,
                                         example.dh, outStride, kind);
                EXPECT_EQ(
                    ToSamples(layout, out, outStride, example.dh, example.dw * layout.channels),
                    expected)
                    << layout.name << " " << example.sw << "x" << example.sh;
            }
        }
    }
}

TEST(DownsamplePass, ThreeChannelQuadAveragesEachChannel) {
    const Layout& rgb = kLayouts[0];
    // Each channel holds 100 in two of the four pixels, at different places, so each mean is 200 /
    // 4 = 50. The 6-byte source rows are tight, while the destination's 3-byte pixel sits in a row
    // of 4.
    const auto source = FromSamples(rgb, {{100, 0, 0, 0, 100, 0}, {0, 0, 100, 100, 100, 100}}, 6);
    for (PassKind kind : {PassKind::Auto, PassKind::Generic}) {
        const auto out = RunPass(rgb, source, 6, 2, 2, 1, 1, 4, kind);
        EXPECT_EQ(ToSamples(rgb, out, 4, 1, 3), (std::vector<uint32_t>{50, 50, 50}));
    }
}

TEST(DownsamplePass, Gray16HalfRoundsUp) {
    const Layout& gray = kLayouts[3];
    // The sum is 3 x 65535 + 1 = 196606, and a quarter of it is 49151.5, which must become 49152.
    // The sum also needs more than 16 bits.
    const auto source = FromSamples(gray, {{65535, 65535}, {65535, 1}}, 4);
    for (PassKind kind : {PassKind::Auto, PassKind::Generic}) {
        const auto out = RunPass(gray, source, 4, 2, 2, 1, 1, 4, kind);
        EXPECT_EQ(ToSamples(gray, out, 4, 1, 1), std::vector<uint32_t>{49152});
    }
}

TEST(DownsamplePass, HalvesRoundUpWhereAFloatingPointMeanFallsShort) {
    // At 256 x 196 -> 128 x 98, sum x (1.0 / (sw x sh)) lands just below the
    // half for these blocks; the mean must still round up.
    struct Case {
        const Layout& layout;
        uint32_t topLeft, topRight, bottomLeft, bottomRight, expected;
    };
    // The blocks of ones and twos average 6 / 4 = 1.5 and must give 2; the Gray16 block averages
    // 49151.5.
    const Case cases[] = {{kLayouts[3], 65535, 65535, 65535, 1, 49152},
                          {kLayouts[0], 1, 1, 2, 2, 2},
                          {kLayouts[1], 1, 1, 2, 2, 2}};
    for (const Case& c : cases) {
        const uint32_t samplesPerRow = 256 * c.layout.channels;
        std::vector<std::vector<uint32_t>> rows(196, std::vector<uint32_t>(samplesPerRow));
        for (uint32_t r = 0; r < 196; ++r) {
            for (uint32_t i = 0; i < samplesPerRow; ++i) {
                // Dividing by the channel count turns the sample index into a pixel column, so all
                // channels of a pixel get the same value. Together with the row's parity this
                // tiles the image with one 2 x 2 block, and every destination pixel must show the
                // same mean.
                const bool right = (i / c.layout.channels) % 2 == 1;
                rows[r][i] = r % 2 == 0 ? (right ? c.topRight : c.topLeft)
                                        : (right ? c.bottomRight : c.bottomLeft);
            }
        }
        const size_t stride = size_t{samplesPerRow} * c.layout.sampleBytes;
        // The rows are tight and 256 columns become 128, so half the source stride is exactly one
        // destination row.
        const size_t outStride = stride / 2;
        const auto source = FromSamples(c.layout, rows, stride);
        for (PassKind kind : {PassKind::Auto, PassKind::Generic}) {
            const auto out = RunPass(c.layout, source, stride, 256, 196, 128, 98, outStride, kind);
            EXPECT_EQ(ToSamples(c.layout, out, outStride, 98, 128 * c.layout.channels),
                      std::vector<uint32_t>(size_t{98} * 128 * c.layout.channels, c.expected))
                << c.layout.name;
        }
    }
}

TEST(DownsamplePass, RoundedMeanIsExactAtEveryBoundary) {
    // Divisors across the whole admitted range, sums at, just below and just
    // above each half and each whole multiple; the mean in integers is
    // floor((2 sum + d) / (2 d)).
    // Above 2^32 (passes over more source pixels than that, up to 2^46) the
    // margins between a quotient and the next integer fall below the double
    // arithmetic's error.
    std::mt19937_64 engine(11);
    std::vector<uint64_t> divisors = {1, 2, 3, 4, 394, 50176, 65536, 4294967295ull, 4294967296ull,
                                      4294967297ull, 70001ull * 70001, 1ull << 40,
                                      (1ull << 46) - 1, 1ull << 46};
    // One batch stays at or below 2^32 and the next spreads up to 2^46. Adding 1 keeps zero, which
    // cannot be a divisor, out of both.
    for (int i = 0; i < 4000; ++i) divisors.push_back(1 + engine() % 4294967296ull);
    for (int i = 0; i < 4000; ++i) divisors.push_back(1 + engine() % (1ull << 46));
    for (uint64_t d : divisors) {
        for (int i = 0; i < 64; ++i) {
            // The first two rounds pin k to 0 and 65534, the ends of the 16-bit sample range,
            // where the means run from 0 to 65535. The other rounds draw k at random between them.
            const uint64_t k = i < 2 ? (i == 0 ? 0 : 65534) : engine() % 65535;
            // For d = 4 and k = 0 the sums are 0, 2, 1, 2, 3 and 4, with means 0, 1, 0, 1, 1 and
            // 1. The two forms around d / 2 differ with the parity of d, so both neighbours of a
            // half are reached for odd divisors too.
            const uint64_t candidates[] = {
                k * d,         k * d + d / 2, k * d + (d - 1) / 2, k * d + (d + 1) / 2,
                k * d + d - 1, k * d + d};
            for (uint64_t sum : candidates) {
                // The expected value cannot overflow: sum is at most 65535 x 2^46, below 2^62, so
                // 2 x sum + d fits in 64 bits. ASSERT stops at the first mismatch instead of
                // printing one for each of some three million sums.
                ASSERT_EQ(vlm::detail::RoundedAreaMean(sum, d), (2 * sum + d) / (2 * d))
                    << "sum " << sum << " divisor " << d;
            }
        }
    }
}

// Sizes covering the pyramid's exact and odd halvings, fractional spans,
// wide spans, identity and single rows or columns.
struct PassSize {
    // Source and destination sizes in pixels. Entries must not enlarge either dimension, because
    // DownsamplePass refuses that and RunPass would report a failure.
    uint32_t sw, sh, dw, dh;
};
const PassSize kPassSizes[] = {
    {301, 257, 150, 128}, {256, 256, 128, 128}, {257, 255, 128, 127}, {4, 2, 2, 1},
    {3, 1, 2, 1},         {5, 1, 2, 1},         {7, 5, 3, 2},         {10, 10, 3, 7},
    {100, 3, 33, 1},      {1, 1, 1, 1},         {9, 9, 2, 2},         {37, 41, 37, 41},
    {64, 1, 1, 1},        {1, 64, 1, 3},        {129, 130, 64, 65},   {1000, 2, 999, 1},
    {256, 196, 128, 98},  {258, 214, 129, 107},
    // Exact halvings a few pixels either side of the vector widths.
    {8, 2, 4, 1},         {14, 4, 7, 2},        {16, 2, 8, 1},        {22, 2, 11, 1},
    // More than 257 whole rows a destination row: their byte totals pass 16 bits.
    {5, 600, 2, 1},       {7, 1001, 3, 2},
};

TEST(DownsamplePass, MatchesExactReferenceOnRandomData) {
    uint32_t seed = 1;
    for (const Layout& layout : kLayouts) {
        for (const PassSize& size : kPassSizes) {
            // The padding holds random bytes as well, so a pass that read beyond a row's last
            // pixel would be likely to miss the reference. With an odd stride, every second row
            // starts at an odd offset, even for 16-bit samples.
            const size_t stride = size_t{size.sw} * layout.PixelBytes() + 3;  // odd padding
            const size_t outStride = size_t{size.dw} * layout.PixelBytes() + 1;
            const auto source = vlmtest::RandomBytes(stride * size.sh, seed++);
            const auto expected =
                Reference(layout, source, stride, size.sw, size.sh, size.dw, size.dh, outStride);
            for (PassKind kind : {PassKind::Auto, PassKind::Generic}) {
                const auto out = RunPass(layout, source, stride, size.sw, size.sh, size.dw, size.dh,
                                         outStride, kind);
                // Compares whole buffers, padding included. Both start zeroed, so a stray nonzero
                // byte between rows fails the test as well as a wrong mean.
                EXPECT_EQ(out, expected) << layout.name << " " << size.sw << "x" << size.sh
                                         << " -> " << size.dw << "x" << size.dh;
            }
        }
    }
}

TEST(DownsamplePass, ExactHalvingEqualsGenericPassByteForByte) {
    // Each size is exactly twice its destination in both directions, from a single 2 x 2 block up
    // to rows of 4000 pixels.
    const PassSize sizes[] = {
        {2, 2, 1, 1}, {256, 256, 128, 128}, {602, 514, 301, 257}, {4000, 6, 2000, 3}};
    uint32_t seed = 100;
    for (const Layout& layout : kLayouts) {
        for (const PassSize& size : sizes) {
            const size_t stride = size_t{size.sw} * layout.PixelBytes();
            const size_t outStride = size_t{size.dw} * layout.PixelBytes();
            const auto source = vlmtest::RandomBytes(stride * size.sh, seed++);
            EXPECT_EQ(RunPass(layout, source, stride, size.sw, size.sh, size.dw, size.dh, outStride,
                              PassKind::Auto),
                      RunPass(layout, source, stride, size.sw, size.sh, size.dw, size.dh, outStride,
                              PassKind::Generic))
                << layout.name << " " << size.sw << "x" << size.sh;
        }
    }
}

// The mean of a constant image is that constant whatever the spans, so weights that did not add up
// to the whole area would show here as 254 or 65534. Full bytes also give the largest sums a size
// can produce, which would expose an accumulator that is too narrow. The strides are tight, so the
// whole output can be compared with one fill value.
TEST(DownsamplePass, ExtremeValuesStayExtreme) {
    for (const Layout& layout : kLayouts) {
        for (const PassSize& size : kPassSizes) {
            const size_t stride = size_t{size.sw} * layout.PixelBytes();
            const size_t outStride = size_t{size.dw} * layout.PixelBytes();
            const std::vector<uint8_t> ones(stride * size.sh, 0xFF);
            const std::vector<uint8_t> zeros(stride * size.sh, 0x00);
            EXPECT_EQ(RunPass(layout, ones, stride, size.sw, size.sh, size.dw, size.dh, outStride),
                      std::vector<uint8_t>(outStride * size.dh, 0xFF))
                << layout.name;
            EXPECT_EQ(RunPass(layout, zeros, stride, size.sw, size.sh, size.dw, size.dh, outStride),
                      std::vector<uint8_t>(outStride * size.dh, 0x00))
                << layout.name;
        }
    }
}

// With equal sizes each destination pixel covers exactly one source pixel, so its mean must be
// that pixel's value without any rounding change.
TEST(DownsamplePass, EqualSizesReproduceTheSource) {
    for (const Layout& layout : kLayouts) {
        const size_t stride = 37 * layout.PixelBytes();
        const auto source = vlmtest::RandomBytes(stride * 23, 7);
        EXPECT_EQ(RunPass(layout, source, stride, 37, 23, 37, 23, stride), source) << layout.name;
    }
}

TEST(DownsamplePass, OddSizesEndOnTheLastColumnAndRow) {
    // A parent of 301 x 257 halves to 150 x 128: a value only in the last
    // source column reaches only column 149, a value only in source row 256
    // reaches only destination row 127, and no row past 127 is written.
    for (const Layout& layout : kLayouts) {
        const uint32_t bpp = layout.PixelBytes();
        const size_t stride = 301 * bpp;
        const size_t outStride = 150 * bpp;
        std::vector<uint8_t> lastColumn(stride * 257, 0);
        std::vector<uint8_t> lastRow(stride * 257, 0);
        // Fills all bytes of the pixel in column 300, the last of 301, in each row.
        for (uint32_t r = 0; r < 257; ++r)
            std::memset(&lastColumn[r * stride + 300 * bpp], 0xFF, bpp);
        std::memset(&lastRow[256 * stride], 0xFF, stride);
        // Room for 129 rows although the pass makes 128: the extra row keeps its 0xAB unless the
        // pass runs too far.
        std::vector<uint8_t> out(outStride * 129, 0xAB);
        ASSERT_TRUE(DownsamplePass(layout.format, lastColumn.data(), stride, 301, 257, out.data(),
                                   outStride, 150, 128));
        for (uint32_t k = 0; k < 128; ++k) {
            for (uint32_t j = 0; j < 150; ++j) {
                const uint32_t v =
                    GetSample(layout, &out[k * outStride], size_t{j} * layout.channels);
                // Column 149 holds 301 / 150 source columns, the last one whole.
                if (j == 149) {
                    // Column 149 begins at 149 x 301 / 150, about 298.99, and so takes in source
                    // column 300. Column 148 ends at that same point and must stay 0.
                    EXPECT_GT(v, 0u);
                } else {
                    EXPECT_EQ(v, 0u) << layout.name << " column " << j;
                }
            }
        }
        EXPECT_EQ(out[128 * outStride], 0xAB) << "a row past the last was written";
        // The buffer is used again without clearing. That works because the pass writes every
        // pixel of its 128 rows, so nothing of the first result is left in the samples read below.
        ASSERT_TRUE(DownsamplePass(layout.format, lastRow.data(), stride, 301, 257, out.data(),
                                   outStride, 150, 128));
        for (uint32_t k = 0; k < 128; ++k) {
            // One sample per row is enough, since the bright source row is filled over its whole
            // width.
            const uint32_t v = GetSample(layout, &out[k * outStride], 0);
            if (k == 127) {
                EXPECT_GT(v, 0u);
            } else {
                EXPECT_EQ(v, 0u) << layout.name << " row " << k;
            }
        }
    }
}

TEST(DownsamplePass, RowPaddingIsNotWritten) {
    for (const Layout& layout : kLayouts) {
        const size_t stride = 10 * layout.PixelBytes();
        // Four bytes of padding follow the five pixels of each row. The buffer is filled with 0xAB
        // rather than zero, so that a pass clearing the padding would be noticed, which RunPass's
        // zeroed buffer cannot show.
        const size_t outStride = 5 * layout.PixelBytes() + 4;
        const auto source = vlmtest::RandomBytes(stride * 4, 3);
        std::vector<uint8_t> out(outStride * 2, 0xAB);
        ASSERT_TRUE(DownsamplePass(layout.format, source.data(), stride, 10, 4, out.data(),
                                   outStride, 5, 2));
        for (size_t r = 0; r < 2; ++r) {
            for (size_t i = 5 * layout.PixelBytes(); i < outStride; ++i)
                EXPECT_EQ(out[r * outStride + i], 0xAB);
        }
    }
}

TEST(DownsamplePass, RefusesUnknownFormatsAndSizesItCannotServe) {
    std::vector<uint8_t> source(64, 1);
    std::vector<uint8_t> out(64, 0xAB);
    // In order: wider than the source, taller than the source, no columns, no rows. Each must be
    // refused.
    const uint32_t sizes[][4] = {{2, 2, 3, 1}, {2, 2, 1, 3}, {2, 2, 0, 1}, {2, 2, 1, 0}};
    for (const auto& s : sizes) {
        EXPECT_FALSE(DownsamplePass(vlm::PixelFormat24bppRGB, source.data(), 8, s[0], s[1],
                                    out.data(), 8, s[2], s[3]));
    }
    EXPECT_FALSE(DownsamplePass(12345, source.data(), 8, 2, 2, out.data(), 8, 1, 1));
    // A refused call must leave the destination as it was, so this one check after all the
    // refusals covers them together.
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0xAB));
    // The limit is on the source's pixel count: 2^23 x 2^23 is exactly 2^46 and is admitted, and
    // one more column exceeds it. Asking the size check directly avoids allocating images that
    // large.
    EXPECT_TRUE(vlm::detail::DownsampleSizesAdmitted(70000, 70000, 1, 1));
    EXPECT_TRUE(vlm::detail::DownsampleSizesAdmitted(1u << 23, 1u << 23, 1, 1));
    EXPECT_FALSE(vlm::detail::DownsampleSizesAdmitted((1u << 23) + 1, 1u << 23, 1, 1));
}

// Colours weighted by alpha (ARGB levels of images drawn with transparent nodata).

TEST(AlphaWeightedPass, TransparentPixelsLendNoColour) {
    const Layout& argb = kLayouts[1];
    // Blue, green, red, alpha: a transparent black pixel beside an opaque one.
    const auto source = FromSamples(argb, {{0, 0, 0, 0, 50, 100, 200, 255}}, 8);
    std::vector<uint8_t> out(4, 0);
    ASSERT_TRUE(DownsamplePass(argb.format, source.data(), 8, 2, 1, out.data(), 4, 1, 1,
                               PassKind::Auto, true));
    // Only the opaque pixel has weight, so its colours come through unchanged: 50 x 255 / 255 =
    // 50. Alpha itself is averaged over the whole area, (0 + 255) / 2.
    EXPECT_EQ(out, (std::vector<uint8_t>{50, 100, 200, 128}));  // alpha 127.5 rounds up
    ASSERT_TRUE(DownsamplePass(argb.format, source.data(), 8, 2, 1, out.data(), 4, 1, 1));
    EXPECT_EQ(out, (std::vector<uint8_t>{25, 50, 100, 128})) << "the plain mean bleeds black";
    // All transparent: the plain mean of the colours.
    const auto hidden = FromSamples(argb, {{10, 20, 30, 0, 20, 41, 60, 0}}, 8);
    ASSERT_TRUE(DownsamplePass(argb.format, hidden.data(), 8, 2, 1, out.data(), 4, 1, 1,
                               PassKind::Auto, true));
    // With a total alpha of 0 there is nothing to divide by, so the colours fall back to their
    // plain mean: 10 and 20 give 15, and 20 and 41 give 30.5, rounded to 31. Alpha stays 0.
    EXPECT_EQ(out, (std::vector<uint8_t>{15, 31, 45, 0}));
}

TEST(AlphaWeightedPass, MatchesItsExactReferenceOnRandomData) {
    uint32_t seed = 500;
    for (const PassSize& size : kPassSizes) {
        SCOPED_TRACE(std::to_string(size.sw) + "x" + std::to_string(size.sh) + " -> " +
                     std::to_string(size.dw) + "x" + std::to_string(size.dh));
        const size_t stride = size_t{size.sw} * 4 + 3;
        const size_t outStride = size_t{size.dw} * 4 + 1;
        // Plain random bytes would seldom have alpha 0. RandomArgb makes about a third of the
        // pixels transparent, so that small areas can be wholly transparent and reach the
        // plain-mean fallback as well as the weighted mean.
        const auto source = vlmtest::RandomArgb(stride, size.sw, size.sh, seed++);
        std::vector<uint8_t> out(outStride * size.dh, 0);
        ASSERT_TRUE(DownsamplePass(vlm::PixelFormat32bppARGB, source.data(), stride, size.sw,
                                   size.sh, out.data(), outStride, size.dw, size.dh,
                                   PassKind::Auto, true));
        EXPECT_EQ(out, vlmtest::AlphaReference(source, stride, size.sw, size.sh, size.dw, size.dh,
                                      outStride));
    }
}

// The refusal goes by format, not by channel count: CMYK32 has four one-byte channels like ARGB32
// but must still be refused. Without the weighting flag the same formats are served, as the tests
// above show.
TEST(AlphaWeightedPass, RefusedForFormatsWithoutAlpha) {
    std::vector<uint8_t> source(64, 9), out(64, 0);
    for (const Layout& layout : kLayouts) {
        if (layout.format == vlm::PixelFormat32bppARGB) continue;
        EXPECT_FALSE(DownsamplePass(layout.format, source.data(), 16, 2, 2, out.data(), 16, 1, 1,
                                    PassKind::Auto, true))
            << layout.name;
    }
}

}  // namespace
