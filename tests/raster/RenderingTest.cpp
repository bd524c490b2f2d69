// Band stretches from GDAL's approximate statistics: percentiles and extremes
// against the sorted data, nodata left out, the bands that get none, and
// nothing stored on the dataset or beside the file.
#include "raster/Rendering.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "raster/OpenRasterDataset.h"
#include "raster/RasterFixtures.h"
#include "support/TestSupport.h"

namespace {

using DatasetPtr = vlm::detail::ScopedDataset;
using vlm::StretchMode;

// Rows that are all alike, so that GDAL's sample of rows sees every value:
// `values` followed by `noDataCount` samples of `noData`.
DatasetPtr MakeRows(GDALDataType type, const std::vector<double>& values, int rows,
                    int noDataCount = 0, double noData = 0.0,
                    GDALColorInterp interp = GCI_GrayIndex) {
    vlmtest::EnsureGdal();
    const int width = static_cast<int>(values.size()) + noDataCount;
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    DatasetPtr ds(mem->Create("", width, rows, 1, type, nullptr));
    GDALRasterBand* band = ds->GetRasterBand(1);
    band->SetColorInterpretation(interp);
    if (noDataCount > 0) band->SetNoDataValue(noData);
    std::vector<double> row = values;
    row.insert(row.end(), static_cast<size_t>(noDataCount), noData);
    for (int y = 0; y < rows; ++y)
        EXPECT_EQ(band->RasterIO(GF_Write, 0, y, width, 1, row.data(), width, 1, GDT_Float64, 0,
                                 0, nullptr),
                  CE_None);
    return ds;
}

// The value at fraction p of the sorted samples: the smallest with at least
// that share of the samples at or below it.
double SortedQuantile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p * static_cast<double>(values.size()));
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return values[std::min(index, values.size() - 1)];
}

std::vector<double> Ramp(int count, double start, double step) {
    std::vector<double> v;
    for (int i = 0; i < count; ++i) v.push_back(start + step * i);
    // Out of order, as a picture's values are.
    std::reverse(v.begin() + count / 3, v.end());
    return v;
}

TEST(HistogramQuantile, FindsTheBucketThatReachesTheShare) {
    using vlm::detail::HistogramQuantile;
    const std::vector<GUIntBig> counts = {0, 10, 0, 30, 60};  // 100 samples
    // Buckets of width 1 over integers 10 .. 14: their own values.
    EXPECT_EQ(HistogramQuantile(counts, 10, 14, 0.02, true), 11);
    EXPECT_EQ(HistogramQuantile(counts, 10, 14, 0.10, true), 11);
    EXPECT_EQ(HistogramQuantile(counts, 10, 14, 0.11, true), 13);
    EXPECT_EQ(HistogramQuantile(counts, 10, 14, 0.98, true), 14);
    // Buckets of width 2 over [0, 10]: the share of the bucket is added.
    EXPECT_DOUBLE_EQ(HistogramQuantile(counts, 0, 10, 0.05, false), 2.0 + 0.5 * 2.0);
    EXPECT_DOUBLE_EQ(HistogramQuantile(counts, 0, 10, 0.25, false), 6.0 + 0.5 * 2.0);
    EXPECT_DOUBLE_EQ(HistogramQuantile(counts, 0, 10, 1.0, false), 10.0);
    EXPECT_EQ(HistogramQuantile({0, 0}, 3, 5, 0.5, false), 3);
}

struct TypeCase {
    GDALDataType type;
    double start;
    double step;
    double noData;
};
const TypeCase kTypes[] = {
    {GDT_UInt16, 100, 3, 65000},       {GDT_Int16, -1500, 3, -32768},
    {GDT_UInt32, 5000, 4001, 1},       {GDT_Int32, -3000000, 7001, 2000000000},
    {GDT_Float32, -0.75, 0.00125, -9999}, {GDT_Float64, 1e9, 12.5, std::nan("")},
};

TEST(ComputeBandStretch, PercentilesAndExtremesOfEveryWideTypeWithNoDataLeftOut) {
    for (const TypeCase& c : kTypes) {
        SCOPED_TRACE(GDALGetDataTypeName(c.type));
        const std::vector<double> values = Ramp(1000, c.start, c.step);
        const double lowest = c.start, highest = c.start + 999 * c.step;
        for (int noDataCount : {0, 700}) {
            SCOPED_TRACE(noDataCount);
            auto ds = MakeRows(c.type, values, 64, noDataCount, c.noData);
            GDALRasterBand* band = ds->GetRasterBand(1);
            const bool exact = c.type == GDT_UInt16 || c.type == GDT_Int16;
            // The histogram of wider types has 4,096 buckets over the range.
            const double slack = exact ? 0.0 : (highest - lowest) / 4096 + std::abs(c.step);
            const vlm::BandStretch p = vlm::ComputeBandStretch(band, StretchMode::Percentiles);
            ASSERT_TRUE(p.active);
            EXPECT_NEAR(p.low, SortedQuantile(values, 0.02), slack);
            EXPECT_NEAR(p.high, SortedQuantile(values, 0.98), slack);
            const vlm::BandStretch m = vlm::ComputeBandStretch(band, StretchMode::MinMax);
            ASSERT_TRUE(m.active);
            EXPECT_NEAR(m.low, lowest, std::abs(lowest) * 1e-7);
            EXPECT_NEAR(m.high, highest, std::abs(highest) * 1e-7);
        }
    }
}

TEST(ComputeBandStretch, BandsWithoutAStretch) {
    const std::vector<double> values = Ramp(100, 1, 2);
    struct Case {
        const char* name;
        DatasetPtr ds;
        StretchMode mode;
    };
    Case cases[] = {
        {"8-bit", MakeRows(GDT_Byte, values, 4), StretchMode::Percentiles},
        {"complex", MakeRows(GDT_CInt16, values, 4), StretchMode::Percentiles},
        {"no stretch asked", MakeRows(GDT_UInt16, values, 4), StretchMode::None},
        {"nothing but nodata", MakeRows(GDT_UInt16, {}, 4, 50, 7), StretchMode::MinMax},
        {"float nothing but nodata", MakeRows(GDT_Float32, {}, 4, 50, -1),
         StretchMode::Percentiles},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(vlm::ComputeBandStretch(c.ds->GetRasterBand(1), c.mode).active);
    }
    EXPECT_FALSE(vlm::ComputeBandStretch(nullptr, StretchMode::MinMax).active);
    // Asked to stop: no stretch.
    auto ds = MakeRows(GDT_UInt16, values, 4);
    EXPECT_FALSE(
        vlm::ComputeBandStretch(ds->GetRasterBand(1), StretchMode::MinMax, [] { return false; })
            .active);
    EXPECT_TRUE(
        vlm::ComputeBandStretch(ds->GetRasterBand(1), StretchMode::MinMax, [] { return true; })
            .active);
}

// Colour and gray bands get stretches; alpha and palette bands, and every
// band of a CMYK image, do not.
TEST(ComputeImageStretch, OnlyBandsDrawnAsChannels) {
    vlmtest::EnsureGdal();
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    const GDALColorInterp interps[] = {GCI_Undefined, GCI_GreenBand, GCI_AlphaBand,
                                       GCI_PaletteIndex, GCI_GrayIndex};
    DatasetPtr ds(mem->Create("", 50, 4, 5, GDT_UInt16, nullptr));
    std::vector<uint16_t> row(50);
    for (int x = 0; x < 50; ++x) row[x] = static_cast<uint16_t>(1000 + 10 * x);
    for (int b = 1; b <= 5; ++b) {
        GDALRasterBand* band = ds->GetRasterBand(b);
        band->SetColorInterpretation(interps[b - 1]);
        for (int y = 0; y < 4; ++y)
            ASSERT_EQ(band->RasterIO(GF_Write, 0, y, 50, 1, row.data(), 50, 1, GDT_UInt16, 0, 0,
                                     nullptr),
                      CE_None);
    }
    const auto stretches =
        vlm::ComputeImageStretch(ds.get(), vlm::PixelFormat24bppRGB, StretchMode::MinMax);
    ASSERT_EQ(stretches.size(), 5u);
    const bool expected[] = {true, true, false, false, true};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(stretches[i].active, expected[i]) << "band " << i + 1;
        if (expected[i]) {
            EXPECT_EQ(stretches[i].low, 1000);
            EXPECT_EQ(stretches[i].high, 1490);
        }
    }
    EXPECT_TRUE(
        vlm::ComputeImageStretch(ds.get(), vlm::PixelFormat32bppCMYK, StretchMode::MinMax).empty());
    EXPECT_TRUE(
        vlm::ComputeImageStretch(ds.get(), vlm::PixelFormat24bppRGB, StretchMode::None).empty());
}

// The statistics are kept by nobody: no side-car beside a GeoTIFF, even one
// opened by plain GDAL (which would keep its histogram there), and a VRT of it
// is not rewritten (its driver would store the histogram in it).
TEST(ComputeImageStretch, StoresNothingOnTheDatasetOrBesideTheFile) {
    vlmtest::TempDir dir;
    const std::string path = dir.File("wide.tif");
    ASSERT_TRUE(vlmtest::WriteGTiff(path, 300, 200, GDT_Float32, {GCI_GrayIndex},
                                    [](int, int x, int y) { return 40.0 * x + y; }));
    const std::string vrt = dir.File("wide.vrt");
    {
        DatasetPtr source(static_cast<GDALDataset*>(GDALOpen(path.c_str(), GA_ReadOnly)));
        ASSERT_TRUE(source);
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("VRT");
        DatasetPtr copy(driver->CreateCopy(vrt.c_str(), source.get(), FALSE, nullptr, nullptr,
                                           nullptr));
        ASSERT_TRUE(copy);
    }
    const auto before = vlmtest::SnapshotFolder(dir.path());
    for (const std::string& name : {path, vrt}) {
        SCOPED_TRACE(name);
        for (bool plainGdal : {false, true}) {
            DatasetPtr ds(plainGdal ? static_cast<GDALDataset*>(GDALOpen(name.c_str(), GA_ReadOnly))
                                    : vlm::OpenRasterDataset(vlmtest::Wide(name).c_str()));
            ASSERT_TRUE(ds);
            for (StretchMode mode : {StretchMode::Percentiles, StretchMode::MinMax}) {
                const auto stretches =
                    vlm::ComputeImageStretch(ds.get(), vlm::PixelFormat16bppGrayScale, mode);
                ASSERT_EQ(stretches.size(), 1u);
                EXPECT_TRUE(stretches[0].active);
            }
        }
    }
    EXPECT_EQ(vlmtest::SnapshotFolder(dir.path()), before);
}

}  // namespace
