// Area-averaging downsampling: the pass on memory against worked examples and
// an exact reference, and the level downsamplers over real proxy files.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "proxy/Downsample.h"
#include "proxy/ProxyTestHelpers.h"

namespace {

using vlm::detail::DownsamplePass;
using vlm::detail::PassKind;

struct Layout {
    uint32_t format;
    uint32_t channels;
    uint32_t sampleBytes;
    const char* name;
    uint32_t PixelBytes() const { return channels * sampleBytes; }
    uint32_t MaxSample() const { return sampleBytes == 1 ? 255u : 65535u; }
};

const Layout kLayouts[] = {
    {vlm::PixelFormat24bppRGB, 3, 1, "RGB24"},
    {vlm::PixelFormat32bppARGB, 4, 1, "ARGB32"},
    {vlm::PixelFormat32bppCMYK, 4, 1, "CMYK32"},
    {vlm::PixelFormat16bppGrayScale, 1, 2, "Gray16"},
};

uint32_t GetSample(const Layout& layout, const uint8_t* row, size_t index) {
    if (layout.sampleBytes == 1) return row[index];
    return uint32_t{row[2 * index]} | uint32_t{row[2 * index + 1]} << 8;
}

void PutSample(const Layout& layout, uint8_t* row, size_t index, uint32_t value) {
    if (layout.sampleBytes == 1) {
        row[index] = static_cast<uint8_t>(value);
    } else {
        row[2 * index] = static_cast<uint8_t>(value);
        row[2 * index + 1] = static_cast<uint8_t>(value >> 8);
    }
}

// Overlap of [a0, a1) and [b0, b1).
uint64_t Overlap(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) {
    const uint64_t lo = a0 > b0 ? a0 : b0;
    const uint64_t hi = a1 < b1 ? a1 : b1;
    return hi > lo ? hi - lo : 0;
}

// The exact area mean: source pixel x spans [x dw, (x + 1) dw) and column j
// spans [j sw, (j + 1) sw) on a common scale (rows alike); the mean of the
// overlap-weighted samples is rounded to nearest with halves up, in integers.
std::vector<uint8_t> Reference(const Layout& layout, const std::vector<uint8_t>& source,
                               size_t sourceStride, uint32_t sw, uint32_t sh, uint32_t dw,
                               uint32_t dh, size_t destinationStride) {
    std::vector<uint8_t> out(destinationStride * dh, 0);
    const uint64_t divisor = uint64_t{sw} * sh;
    for (uint32_t k = 0; k < dh; ++k) {
        const uint32_t r0 = static_cast<uint32_t>(uint64_t{k} * sh / dh);
        const uint32_t r1 = static_cast<uint32_t>((uint64_t{k + 1} * sh - 1) / dh);
        for (uint32_t j = 0; j < dw; ++j) {
            const uint32_t x0 = static_cast<uint32_t>(uint64_t{j} * sw / dw);
            const uint32_t x1 = static_cast<uint32_t>((uint64_t{j + 1} * sw - 1) / dw);
            for (uint32_t c = 0; c < layout.channels; ++c) {
                uint64_t total = 0;  // at most 2^32 x 65,535
                for (uint32_t r = r0; r <= r1 && r < sh; ++r) {
                    const uint64_t oy = Overlap(uint64_t{r} * dh, uint64_t{r + 1} * dh,
                                                uint64_t{k} * sh, uint64_t{k + 1} * sh);
                    for (uint32_t x = x0; x <= x1 && x < sw; ++x) {
                        const uint64_t ox = Overlap(uint64_t{x} * dw, uint64_t{x + 1} * dw,
                                                    uint64_t{j} * sw, uint64_t{j + 1} * sw);
                        const uint32_t v = GetSample(layout, source.data() + r * sourceStride,
                                                     size_t{x} * layout.channels + c);
                        total += ox * oy * v;
                    }
                }
                const auto mean = static_cast<uint32_t>((2 * total + divisor) / (2 * divisor));
                PutSample(layout, out.data() + k * destinationStride,
                          size_t{j} * layout.channels + c, mean);
            }
        }
    }
    return out;
}

std::vector<uint8_t> RunPass(const Layout& layout, const std::vector<uint8_t>& source,
                             size_t sourceStride, uint32_t sw, uint32_t sh, uint32_t dw,
                             uint32_t dh, size_t destinationStride,
                             PassKind kind = PassKind::Auto) {
    std::vector<uint8_t> out(destinationStride * dh, 0);
    EXPECT_TRUE(DownsamplePass(layout.format, source.data(), sourceStride, sw, sh, out.data(),
                               destinationStride, dw, dh, kind));
    return out;
}

// Source rows given as sample values, one list per row.
std::vector<uint8_t> FromSamples(const Layout& layout,
                                 const std::vector<std::vector<uint32_t>>& rows, size_t stride) {
    std::vector<uint8_t> bytes(stride * rows.size(), 0);
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t i = 0; i < rows[r].size(); ++i)
            PutSample(layout, bytes.data() + r * stride, i, rows[r][i]);
    }
    return bytes;
}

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
    std::vector<std::vector<uint32_t>> rows;
    uint32_t sw, sh, dw, dh;
    std::vector<uint32_t> expected;
};

TEST(DownsamplePass, WorkedExamplesOnEveryLayoutAndBothPaths) {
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
    const auto source = FromSamples(rgb, {{100, 0, 0, 0, 100, 0}, {0, 0, 100, 100, 100, 100}}, 6);
    for (PassKind kind : {PassKind::Auto, PassKind::Generic}) {
        const auto out = RunPass(rgb, source, 6, 2, 2, 1, 1, 4, kind);
        EXPECT_EQ(ToSamples(rgb, out, 4, 1, 3), (std::vector<uint32_t>{50, 50, 50}));
    }
}

TEST(DownsamplePass, Gray16HalfRoundsUp) {
    const Layout& gray = kLayouts[3];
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
    const Case cases[] = {{kLayouts[3], 65535, 65535, 65535, 1, 49152},
                          {kLayouts[0], 1, 1, 2, 2, 2},
                          {kLayouts[1], 1, 1, 2, 2, 2}};
    for (const Case& c : cases) {
        const uint32_t samplesPerRow = 256 * c.layout.channels;
        std::vector<std::vector<uint32_t>> rows(196, std::vector<uint32_t>(samplesPerRow));
        for (uint32_t r = 0; r < 196; ++r) {
            for (uint32_t i = 0; i < samplesPerRow; ++i) {
                const bool right = (i / c.layout.channels) % 2 == 1;
                rows[r][i] = r % 2 == 0 ? (right ? c.topRight : c.topLeft)
                                        : (right ? c.bottomRight : c.bottomLeft);
            }
        }
        const size_t stride = size_t{samplesPerRow} * c.layout.sampleBytes;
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
    std::mt19937_64 engine(11);
    std::vector<uint64_t> divisors = {1, 2, 3, 4, 394, 50176, 65536, 4294967295ull, 4294967296ull};
    for (int i = 0; i < 4000; ++i) divisors.push_back(1 + engine() % 4294967296ull);
    for (uint64_t d : divisors) {
        for (int i = 0; i < 64; ++i) {
            const uint64_t k = i < 2 ? (i == 0 ? 0 : 65534) : engine() % 65535;
            const uint64_t candidates[] = {
                k * d,         k * d + d / 2, k * d + (d - 1) / 2, k * d + (d + 1) / 2,
                k * d + d - 1, k * d + d};
            for (uint64_t sum : candidates) {
                ASSERT_EQ(vlm::detail::RoundedAreaMean(sum, d), (2 * sum + d) / (2 * d))
                    << "sum " << sum << " divisor " << d;
            }
        }
    }
}

// Sizes covering the pyramid's exact and odd halvings, fractional spans,
// wide spans, identity and single rows or columns.
struct PassSize {
    uint32_t sw, sh, dw, dh;
};
const PassSize kPassSizes[] = {
    {301, 257, 150, 128}, {256, 256, 128, 128}, {257, 255, 128, 127}, {4, 2, 2, 1},
    {3, 1, 2, 1},         {5, 1, 2, 1},         {7, 5, 3, 2},         {10, 10, 3, 7},
    {100, 3, 33, 1},      {1, 1, 1, 1},         {9, 9, 2, 2},         {37, 41, 37, 41},
    {64, 1, 1, 1},        {1, 64, 1, 3},        {129, 130, 64, 65},   {1000, 2, 999, 1},
    {256, 196, 128, 98},  {258, 214, 129, 107},
};

TEST(DownsamplePass, MatchesExactReferenceOnRandomData) {
    uint32_t seed = 1;
    for (const Layout& layout : kLayouts) {
        for (const PassSize& size : kPassSizes) {
            const size_t stride = size_t{size.sw} * layout.PixelBytes() + 3;  // odd padding
            const size_t outStride = size_t{size.dw} * layout.PixelBytes() + 1;
            const auto source = vlmtest::RandomBytes(stride * size.sh, seed++);
            const auto expected =
                Reference(layout, source, stride, size.sw, size.sh, size.dw, size.dh, outStride);
            for (PassKind kind : {PassKind::Auto, PassKind::Generic}) {
                const auto out = RunPass(layout, source, stride, size.sw, size.sh, size.dw, size.dh,
                                         outStride, kind);
                EXPECT_EQ(out, expected) << layout.name << " " << size.sw << "x" << size.sh
                                         << " -> " << size.dw << "x" << size.dh;
            }
        }
    }
}

TEST(DownsamplePass, ExactHalvingEqualsGenericPassByteForByte) {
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
        for (uint32_t r = 0; r < 257; ++r)
            std::memset(&lastColumn[r * stride + 300 * bpp], 0xFF, bpp);
        std::memset(&lastRow[256 * stride], 0xFF, stride);
        std::vector<uint8_t> out(outStride * 129, 0xAB);
        ASSERT_TRUE(DownsamplePass(layout.format, lastColumn.data(), stride, 301, 257, out.data(),
                                   outStride, 150, 128));
        for (uint32_t k = 0; k < 128; ++k) {
            for (uint32_t j = 0; j < 150; ++j) {
                const uint32_t v =
                    GetSample(layout, &out[k * outStride], size_t{j} * layout.channels);
                // Column 149 holds 301 / 150 source columns, the last one whole.
                if (j == 149) {
                    EXPECT_GT(v, 0u);
                } else {
                    EXPECT_EQ(v, 0u) << layout.name << " column " << j;
                }
            }
        }
        EXPECT_EQ(out[128 * outStride], 0xAB) << "a row past the last was written";
        ASSERT_TRUE(DownsamplePass(layout.format, lastRow.data(), stride, 301, 257, out.data(),
                                   outStride, 150, 128));
        for (uint32_t k = 0; k < 128; ++k) {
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
    const uint32_t sizes[][4] = {{2, 2, 3, 1}, {2, 2, 1, 3}, {2, 2, 0, 1}, {2, 2, 1, 0}};
    for (const auto& s : sizes) {
        EXPECT_FALSE(DownsamplePass(vlm::PixelFormat24bppRGB, source.data(), 8, s[0], s[1],
                                    out.data(), 8, s[2], s[3]));
    }
    EXPECT_FALSE(DownsamplePass(12345, source.data(), 8, 2, 2, out.data(), 8, 1, 1));
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0xAB));
    EXPECT_FALSE(vlm::detail::DownsampleSizesAdmitted(70000, 70000, 1, 1));
    EXPECT_TRUE(vlm::detail::DownsampleSizesAdmitted(65536, 65536, 1, 1));
}

// ---- the level downsamplers over proxy files --------------------------------

class LevelDownsample : public ::testing::Test {
protected:
    vlmtest::ScopedFileMappingFaults faults;
    vlmtest::ScopedSettings settings{{{L"VelmoGDALExtMinImageSizeForUnpack", L"0"}}};

    // A filled top level of width x height in `format` with random bytes.
    std::vector<uint8_t> MakeParent(vlm::MapFileProxyBitmap& parent, uint32_t format,
                                    uint32_t width, uint32_t height, uint32_t seed) {
        EXPECT_TRUE(parent.CreateProxyFile(format, width, height, width, height));
        std::vector<uint8_t> bytes = vlmtest::RandomBytes(size_t{parent.Stride()} * height, seed);
        EXPECT_TRUE(vlmtest::WriteLevel(parent, bytes));
        return bytes;
    }
};

using DownsampleFunction = bool (*)(vlm::MapFileProxyBitmap*, vlm::MapFileProxyBitmap*, uint32_t,
                                    uint32_t, vlm::BuildProgress*, uint32_t);
const DownsampleFunction kFunctions[] = {vlm::DownsampleRGB24, vlm::DownsampleARGB32,
                                         vlm::DownsampleCMYK32, vlm::DownsampleGray16};

TEST_F(LevelDownsample, EachVariantMatchesTheReferenceThroughFiles) {
    for (size_t i = 0; i < 4; ++i) {
        const Layout& layout = kLayouts[i];
        vlm::MapFileProxyBitmap parent;
        vlm::MapFileProxyBitmap level;
        const auto source =
            MakeParent(parent, layout.format, 301, 257, 50 + static_cast<uint32_t>(i));
        vlm::BuildProgress progress;
        ASSERT_TRUE(kFunctions[i](&level, &parent, 150, 128, &progress, 1)) << layout.name;
        EXPECT_EQ(progress.done.load(), 257u);
        ASSERT_EQ(level.Width(), 150u);
        ASSERT_EQ(level.Height(), 128u);
        const auto expected =
            Reference(layout, source, parent.Stride(), 301, 257, 150, 128, level.Stride());
        auto actual = vlmtest::ReadLevel(level);
        // Row padding of the new file stays zero: compare pixel bytes only.
        auto pixelsOnly = [&](std::vector<uint8_t> bytes) {
            for (uint32_t r = 0; r < 128; ++r) {
                for (uint32_t b = 150 * layout.PixelBytes(); b < level.Stride(); ++b)
                    bytes[r * level.Stride() + b] = 0;
            }
            return bytes;
        };
        EXPECT_EQ(actual, pixelsOnly(expected)) << layout.name;
    }
}

TEST_F(LevelDownsample, HalvingOnSeveralThreadsWritesTheSameRows) {
    // 602 x 518 halves exactly to 301 x 259: bands of 64 rows and more.
    for (size_t i = 0; i < 4; ++i) {
        const Layout& layout = kLayouts[i];
        SCOPED_TRACE(layout.name);
        vlm::MapFileProxyBitmap parent;
        const auto source =
            MakeParent(parent, layout.format, 602, 518, 70 + static_cast<uint32_t>(i));
        vlm::MapFileProxyBitmap single;
        ASSERT_TRUE(kFunctions[i](&single, &parent, 301, 259, nullptr, 1));
        const std::vector<uint8_t> expected = vlmtest::ReadLevel(single);
        for (const uint32_t threads : {2u, 3u, 4u, 16u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            vlm::MapFileProxyBitmap level;
            vlm::BuildProgress progress;
            ASSERT_TRUE(kFunctions[i](&level, &parent, 301, 259, &progress, threads));
            EXPECT_EQ(progress.done.load(), 518u) << "every source row counted once";
            EXPECT_TRUE(vlmtest::ReadLevel(level) == expected);
        }
    }
}

TEST_F(LevelDownsample, AFailedViewOnAnyHalvingThreadFailsTheLevel) {
    vlm::MapFileProxyBitmap parent;
    MakeParent(parent, vlm::PixelFormat24bppRGB, 600, 520, 9);
    for (const uint32_t nth : {1u, 2u, 5u, 8u}) {
        SCOPED_TRACE("view " + std::to_string(nth));
        vlm::MapFileProxyBitmap level;
        vlm::detail::FailFileMappingOp(vlm::detail::FileMappingOp::MapView, nth);
        EXPECT_FALSE(vlm::DownsampleRGB24(&level, &parent, 300, 260, nullptr, 4));
        vlm::detail::ClearFileMappingFaults();
    }
}

TEST_F(LevelDownsample, RefusesOtherFormatsSmallerParentsAndTinyLevels) {
    vlm::MapFileProxyBitmap parent;
    MakeParent(parent, vlm::PixelFormat24bppRGB, 300, 300, 1);
    const uint64_t filesBefore =
        vlm::detail::FileMappingOpCount(vlm::detail::FileMappingOp::CreateFile);
    vlm::MapFileProxyBitmap level;
    EXPECT_FALSE(vlm::DownsampleARGB32(&level, &parent, 150, 150));  // format differs
    EXPECT_FALSE(vlm::DownsampleRGB24(&level, &parent, 301, 150));   // wider than the parent
    EXPECT_FALSE(vlm::DownsampleRGB24(&level, &parent, 150, 301));   // taller than the parent
    EXPECT_FALSE(vlm::DownsampleRGB24(&level, &parent, 127, 127));   // both sides below 128
    EXPECT_EQ(vlm::detail::FileMappingOpCount(vlm::detail::FileMappingOp::CreateFile), filesBefore);
    EXPECT_FALSE(level.HasFile());
    EXPECT_EQ(level.Width(), 0u);
}

TEST_F(LevelDownsample, FailedViewLeavesTheLevelIncomplete) {
    vlm::MapFileProxyBitmap parent;
    MakeParent(parent, vlm::PixelFormat24bppRGB, 300, 300, 2);
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForIterator", L"9000");  // 10 rows of 900 bytes
    vlm::MapFileProxyBitmap level;
    vlm::detail::FailFileMappingOp(vlm::detail::FileMappingOp::MapView, 4);
    EXPECT_FALSE(vlm::DownsampleRGB24(&level, &parent, 150, 150));
    EXPECT_TRUE(level.HasMapping());  // the file stays until Close
}

TEST_F(LevelDownsample, StopsAfterTheCurrentRowOnceTheParentIsClosed) {
    // Every source row gets a view of its own; the observer closes the parent
    // when the fifth read view is mapped, on the building thread itself.
    vlm::MapFileProxyBitmap parent;
    MakeParent(parent, vlm::PixelFormat24bppRGB, 256, 256, 3);
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForIterator", L"768");
    int readViews = 0;
    vlm::detail::SetViewObserver([&](uint64_t, uint64_t, vlm::ViewAccess access) {
        if (access == vlm::ViewAccess::Read && ++readViews == 5) parent.MarkClosed();
    });
    vlm::MapFileProxyBitmap level;
    vlm::BuildProgress progress;
    EXPECT_FALSE(vlm::DownsampleRGB24(&level, &parent, 128, 128, &progress));
    EXPECT_EQ(readViews, 5);
    EXPECT_EQ(progress.done.load(), 5u);  // rows 0 to 4 were read, row 5 was refused
}

TEST_F(LevelDownsample, ClosingTheTopCancelsTheBuildOfALowerLevel) {
    // Top 512 x 512 (one read view per row), level 1 of 256 x 256 (two rows a
    // view). The top is closed while level 2 is being made from level 1.
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForIterator", L"1536");
    vlm::MapFileProxyBitmap top;
    int readViews = 0;
    vlm::detail::SetViewObserver([&](uint64_t, uint64_t, vlm::ViewAccess access) {
        if (access == vlm::ViewAccess::Read && ++readViews == 512 + 5) top.MarkClosed();
    });
    ASSERT_TRUE(
        top.BuildProxy(vlmtest::PatternReader{}, vlm::PixelFormat24bppRGB, 512, 512, 512, 512));
    vlm::detail::SetViewObserver({});
    EXPECT_EQ(readViews, 512 + 5);
    EXPECT_TRUE(top.IsValid());
    ASSERT_NE(top.Next(), nullptr);
    EXPECT_TRUE(top.Next()->IsValid());
    ASSERT_NE(top.Next()->Next(), nullptr);
    EXPECT_FALSE(top.Next()->Next()->IsValid());
    EXPECT_EQ(top.Next()->Next()->Next(), nullptr);
}

// ---------------------------------------------------------------------------
// Colours weighted by alpha (ARGB levels of images drawn with transparent nodata).

// The exact weighted means, from the overlap of every source pixel with the
// destination pixel (as Reference): colour = sum(area x alpha x colour) /
// sum(area x alpha), alpha = sum(area x alpha) / (sw x sh), each rounded to
// nearest with halves up; where every covered pixel has alpha 0, the
// colours' plain area mean.
std::vector<uint8_t> AlphaReference(const std::vector<uint8_t>& source, size_t sourceStride,
                                    uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                                    size_t destinationStride) {
    std::vector<uint8_t> out(destinationStride * dh, 0);
    const uint64_t area = uint64_t{sw} * sh;
    const auto rounded = [](uint64_t n, uint64_t d) { return (2 * n + d) / (2 * d); };
    for (uint32_t k = 0; k < dh; ++k) {
        for (uint32_t j = 0; j < dw; ++j) {
            uint64_t weighted[3] = {0, 0, 0}, plain[3] = {0, 0, 0}, alpha = 0;
            for (uint32_t r = 0; r < sh; ++r) {
                const uint64_t oy = Overlap(uint64_t{r} * dh, uint64_t{r + 1} * dh,
                                            uint64_t{k} * sh, uint64_t{k + 1} * sh);
                if (oy == 0) continue;
                for (uint32_t x = 0; x < sw; ++x) {
                    const uint64_t ox = Overlap(uint64_t{x} * dw, uint64_t{x + 1} * dw,
                                                uint64_t{j} * sw, uint64_t{j + 1} * sw);
                    if (ox == 0) continue;
                    const uint8_t* px = source.data() + r * sourceStride + size_t{x} * 4;
                    for (int c = 0; c < 3; ++c) {
                        weighted[c] += ox * oy * px[3] * px[c];
                        plain[c] += ox * oy * px[c];
                    }
                    alpha += ox * oy * px[3];
                }
            }
            uint8_t* o = out.data() + k * destinationStride + size_t{j} * 4;
            for (int c = 0; c < 3; ++c)
                o[c] = static_cast<uint8_t>(alpha != 0 ? rounded(weighted[c], alpha)
                                                       : rounded(plain[c], area));
            o[3] = static_cast<uint8_t>(rounded(alpha, area));
        }
    }
    return out;
}

// Random ARGB pixels of which about a third are fully transparent and a
// third fully opaque.
std::vector<uint8_t> RandomArgb(size_t stride, uint32_t width, uint32_t height, uint32_t seed) {
    std::vector<uint8_t> bytes = vlmtest::RandomBytes(stride * height, seed);
    for (uint32_t r = 0; r < height; ++r) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t& a = bytes[r * stride + size_t{x} * 4 + 3];
            a = a % 3 == 0 ? 0 : a % 3 == 1 ? 255 : a;
        }
    }
    return bytes;
}

TEST(AlphaWeightedPass, TransparentPixelsLendNoColour) {
    const Layout& argb = kLayouts[1];
    // Blue, green, red, alpha: a transparent black pixel beside an opaque one.
    const auto source = FromSamples(argb, {{0, 0, 0, 0, 50, 100, 200, 255}}, 8);
    std::vector<uint8_t> out(4, 0);
    ASSERT_TRUE(DownsamplePass(argb.format, source.data(), 8, 2, 1, out.data(), 4, 1, 1,
                               PassKind::Auto, true));
    EXPECT_EQ(out, (std::vector<uint8_t>{50, 100, 200, 128}));  // alpha 127.5 rounds up
    ASSERT_TRUE(DownsamplePass(argb.format, source.data(), 8, 2, 1, out.data(), 4, 1, 1));
    EXPECT_EQ(out, (std::vector<uint8_t>{25, 50, 100, 128})) << "the plain mean bleeds black";
    // All transparent: the plain mean of the colours.
    const auto hidden = FromSamples(argb, {{10, 20, 30, 0, 20, 41, 60, 0}}, 8);
    ASSERT_TRUE(DownsamplePass(argb.format, hidden.data(), 8, 2, 1, out.data(), 4, 1, 1,
                               PassKind::Auto, true));
    EXPECT_EQ(out, (std::vector<uint8_t>{15, 31, 45, 0}));
}

TEST(AlphaWeightedPass, MatchesItsExactReferenceOnRandomData) {
    uint32_t seed = 500;
    for (const PassSize& size : kPassSizes) {
        SCOPED_TRACE(std::to_string(size.sw) + "x" + std::to_string(size.sh) + " -> " +
                     std::to_string(size.dw) + "x" + std::to_string(size.dh));
        const size_t stride = size_t{size.sw} * 4 + 3;
        const size_t outStride = size_t{size.dw} * 4 + 1;
        const auto source = RandomArgb(stride, size.sw, size.sh, seed++);
        std::vector<uint8_t> out(outStride * size.dh, 0);
        ASSERT_TRUE(DownsamplePass(vlm::PixelFormat32bppARGB, source.data(), stride, size.sw,
                                   size.sh, out.data(), outStride, size.dw, size.dh,
                                   PassKind::Auto, true));
        EXPECT_EQ(out, AlphaReference(source, stride, size.sw, size.sh, size.dw, size.dh,
                                      outStride));
    }
}

TEST(AlphaWeightedPass, RefusedForFormatsWithoutAlpha) {
    std::vector<uint8_t> source(64, 9), out(64, 0);
    for (const Layout& layout : kLayouts) {
        if (layout.format == vlm::PixelFormat32bppARGB) continue;
        EXPECT_FALSE(DownsamplePass(layout.format, source.data(), 16, 2, 2, out.data(), 16, 1, 1,
                                    PassKind::Auto, true))
            << layout.name;
    }
}

// Through level files, on one thread and on several (exact halvings), and
// down a chain: the weighting follows the parent.
TEST_F(LevelDownsample, AlphaWeightedLevelsMatchTheReference) {
    struct Case {
        uint32_t sw, sh, dw, dh;
        uint32_t threads;
    };
    const Case cases[] = {{301, 257, 150, 128, 1}, {602, 518, 301, 259, 1},
                          {602, 518, 301, 259, 4}};
    uint32_t seed = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + " with " + std::to_string(c.threads) + " threads");
        vlm::MapFileProxyBitmap parent;
        ASSERT_TRUE(parent.CreateProxyFile(vlm::PixelFormat32bppARGB, c.sw, c.sh, c.sw, c.sh));
        const auto source = RandomArgb(parent.Stride(), c.sw, c.sh, seed++);
        ASSERT_TRUE(vlmtest::WriteLevel(parent, source));
        parent.SetAlphaWeighted(true);
        vlm::MapFileProxyBitmap level;
        ASSERT_TRUE(vlm::DownsampleARGB32(&level, &parent, c.dw, c.dh, nullptr, c.threads));
        auto expected = AlphaReference(source, parent.Stride(), c.sw, c.sh, c.dw, c.dh,
                                       level.Stride());
        auto actual = vlmtest::ReadLevel(level);
        for (uint32_t r = 0; r < c.dh; ++r) {
            for (uint32_t b = c.dw * 4; b < level.Stride(); ++b)
                actual[r * level.Stride() + b] = expected[r * level.Stride() + b] = 0;
        }
        EXPECT_TRUE(actual == expected);
    }
    // A chain built below an alpha-weighted level is weighted all the way.
    vlm::MapFileProxyBitmap top;
    ASSERT_TRUE(top.CreateProxyFile(vlm::PixelFormat32bppARGB, 520, 260, 520, 260));
    ASSERT_TRUE(vlmtest::WriteLevel(top, RandomArgb(top.Stride(), 520, 260, 7)));
    top.SetAlphaWeighted(true);
    vlm::MapFileProxyBitmap second;
    ASSERT_TRUE(second.BuildLevel(&top, vlm::PixelFormat32bppARGB, 520, 260, 260, 130));
    ASSERT_TRUE(second.IsValid());
    EXPECT_TRUE(second.AlphaWeighted());
    ASSERT_NE(second.Next(), nullptr);
    EXPECT_TRUE(second.Next()->AlphaWeighted());
}

}  // namespace
