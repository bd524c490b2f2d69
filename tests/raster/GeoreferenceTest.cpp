// Georeferencing queries: north-up, rotated and world-file transforms, files
// without georeferencing or not there at all, names only UTF-8 can carry, and
// the sample rasters.
#include "raster/Georeference.h"

#include <gdal.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "raster/ProbeImageFile.h"
#include "raster/RasterFixtures.h"
#include "support/TestSupport.h"

namespace {

using vlmtest::TempDir;
using vlmtest::Wide;

struct PosResult {
    bool available = false;
    bool ok = false;
    // Parameters 2 to 7 of GetPos, preset to a value no answer has.
    std::array<double, 6> out{{-7.0, -7.0, -7.0, -7.0, -7.0, -7.0}};
};

PosResult Query(const std::string& path) {
    PosResult r;
    const std::wstring name = Wide(path);
    const std::string before = vlmtest::CurrentPath();
    r.available = vlm::IsGetPosAvailable(name.c_str());
    EXPECT_EQ(vlmtest::CurrentPath(), before);
    r.ok = vlm::GetPos(name.c_str(), &r.out[0], &r.out[1], &r.out[2], &r.out[3], &r.out[4],
                       &r.out[5]);
    EXPECT_EQ(vlmtest::CurrentPath(), before);
    return r;
}

const std::array<double, 6> kIdentity = {{1.0, 0.0, 0.0, 1.0, 0.0, 0.0}};

void WriteGeoTiff(const std::string& path, std::array<double, 6> transform) {
    vlmtest::EnsureGdal();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDataset* dataset = driver->Create(path.c_str(), 8, 8, 1, GDT_Byte, nullptr);
    ASSERT_NE(dataset, nullptr);
    dataset->SetGeoTransform(transform.data());
    GDALClose(dataset);
}

// World position of the outer top-left corner of pixel column p, row l, from
// the outputs alone: parameters 2 and 3 give x per column and per row,
// 4 and 5 y per column and per row, 6 and 7 the corner.
std::array<double, 2> WorldFromOutputs(const std::array<double, 6>& o, double p, double l) {
    return {{o[4] + p * o[0] + l * o[1], o[5] + p * o[2] + l * o[3]}};
}

// The same position as GDAL computes it from the transform it reads itself.
std::array<double, 2> WorldFromGdal(const std::string& path, double p, double l) {
    GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
    double transform[6] = {0, 1, 0, 0, 0, 1};
    if (dataset != nullptr) {
        GDALGetGeoTransform(dataset, transform);
        GDALClose(dataset);
    }
    std::array<double, 2> xy{};
    GDALApplyGeoTransform(transform, p, l, &xy[0], &xy[1]);
    return xy;
}

TEST(Georeference, ReportsANorthUpTransform) {
    TempDir dir;
    WriteGeoTiff(dir.File("north.tif"), {{1000.0, 0.5, 0.0, 2000.0, 0.0, -0.5}});
    const PosResult r = Query(dir.File("north.tif"));
    EXPECT_TRUE(r.available);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, (std::array<double, 6>{{0.5, 0.0, 0.0, -0.5, 1000.0, 2000.0}}));
}

TEST(Georeference, ReportsTheRotationTermsOfARowAndOfAColumn) {
    TempDir dir;
    const std::string path = dir.File("rotated.tif");
    // x = 1000 + 0.5 P + 0.25 L, y = 2000 + 0.125 P - 0.5 L.
    WriteGeoTiff(path, {{1000.0, 0.5, 0.25, 2000.0, 0.125, -0.5}});
    const PosResult r = Query(path);
    EXPECT_TRUE(r.available);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out[1], 0.25);   // x per row
    EXPECT_EQ(r.out[2], 0.125);  // y per column
    EXPECT_EQ(r.out, (std::array<double, 6>{{0.5, 0.25, 0.125, -0.5, 1000.0, 2000.0}}));
    for (const auto& pl : {std::array<double, 2>{{3, 7}}, {{5, 0}}, {{0, 6}}}) {
        EXPECT_EQ(WorldFromOutputs(r.out, pl[0], pl[1]), WorldFromGdal(path, pl[0], pl[1]));
    }
}

// A world file names the centre of the top-left pixel; GDAL's transform, and
// so GetPos, names its outer corner.
TEST(Georeference, ReadsAWorldFileBesideAPng) {
    TempDir dir;
    vlmtest::WriteImage(dir.File("sheet.png"), "PNG", vlmtest::Bands({GCI_GrayIndex}));
    const double A = 0.5, D = 0.125, B = 0.25, E = -0.5, C = 1000.375, F = 1999.8125;
    {
        std::ofstream world(dir.File("sheet.wld"));
        world.precision(17);
        world << A << "\n" << D << "\n" << B << "\n" << E << "\n" << C << "\n" << F << "\n";
    }
    const PosResult r = Query(dir.File("sheet.png"));
    EXPECT_TRUE(r.available);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, (std::array<double, 6>{
                         {A, B, D, E, C - A / 2 - B / 2, F - D / 2 - E / 2}}));
}

TEST(Georeference, AnswersIdentityForPlainAndMissingFiles) {
    TempDir dir;
    vlmtest::WriteImage(dir.File("plain.png"), "PNG", vlmtest::Bands({GCI_GrayIndex}));
    for (const std::string& path :
         {dir.File("plain.png"), dir.File("missing.tif"), dir.File("no-folder/missing.tif")}) {
        SCOPED_TRACE(path);
        const PosResult r = Query(path);
        EXPECT_FALSE(r.available);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.out, kIdentity);
    }
}

// The queries convert names to UTF-8 and so find a file whose name the
// default locale cannot carry, which the probe then fails to open.
// The queries and the probe open the same name the same way, whatever the
// locale: a name beyond every code page's reach answers both.
TEST(Georeference, AgreesWithTheProbeOnANameOnlyUtf8Carries) {
    TempDir dir;
    // "карта.tif"
    const std::string path = dir.File("\xD0\xBA\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0.tif");
    WriteGeoTiff(path, {{1000.0, 0.5, 0.0, 2000.0, 0.0, -0.5}});
    vlmtest::ScopedCtypeLocale locale("C");
    ASSERT_TRUE(locale.Ok());
    const PosResult r = Query(path);
    EXPECT_TRUE(r.available);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, (std::array<double, 6>{{0.5, 0.0, 0.0, -0.5, 1000.0, 2000.0}}));

    uint32_t width = 1, height = 1, bands = 1, pixelFormat = 0;
    const char* shortName = "";
    const char* longName = "";
    bool twoColour = true;
    const std::wstring name = Wide(path);
    EXPECT_TRUE(vlm::ProbeImageFile(name.c_str(), &width, &height, &bands, &shortName,
                                    &longName, &twoColour, &pixelFormat));
}

enum class Georef { None, NorthUp, Rotated };

TEST(Georeference, ReadsTheSampleRasters) {
    struct Case {
        const char* file;
        Georef georef;
    };
    const std::vector<Case> cases = {
        {"1bit.bmp", Georef::None},           {"RGB.byte.tif", Georef::NorthUp},
        {"RGBA.uint16.tif", Georef::NorthUp}, {"albania.jpg", Georef::None},
        {"byte.jp2", Georef::NorthUp},        {"byte.tif", Georef::NorthUp},
        {"i8u_c_i.img", Georef::None},        {"int16.tif", Georef::NorthUp},
        {"oddsize1bit.tif", Georef::None},    {"rotated.tif", Georef::Rotated},
        {"rgbsmall_cmyk.tif", Georef::None},  {"small_world_pct.tif", Georef::NorthUp},
        {"test.png", Georef::Rotated},        {"utmsmall.img", Georef::NorthUp},
    };
    vlmtest::EnsureGdal();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        const std::string path = vlmtest::CopySample(c.file, dir);
        if (std::string(c.file) == "test.png") vlmtest::CopySample("test.wld", dir);
        const auto folderBefore = vlmtest::SnapshotFolder(dir.path());
        const PosResult r = Query(path);
        EXPECT_EQ(vlmtest::SnapshotFolder(dir.path()), folderBefore);
        EXPECT_EQ(r.available, c.georef != Georef::None);
        EXPECT_EQ(r.ok, r.available);
        if (c.georef == Georef::None) {
            EXPECT_EQ(r.out, kIdentity);
            continue;
        }
        const bool rotated = r.out[1] != 0.0 || r.out[2] != 0.0;
        EXPECT_EQ(rotated, c.georef == Georef::Rotated);
        for (const auto& pl : {std::array<double, 2>{{0, 0}}, {{7, 3}}}) {
            EXPECT_EQ(WorldFromOutputs(r.out, pl[0], pl[1]), WorldFromGdal(path, pl[0], pl[1]));
        }
    }
}

}  // namespace
