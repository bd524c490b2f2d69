// The pixel-format probe: band layouts written by GDAL, one table of cases;
// the bands it takes as red, green and blue; files it cannot open; the real
// sample rasters; and the image's folder left exactly as it was.
#include "raster/ProbeImageFile.h"

#include <gdal.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "raster/Rendering.h"
#include "raster/RasterFixtures.h"
#include "support/TestSupport.h"

namespace {

using vlm::PixelFormat16bppGrayScale;
using vlm::PixelFormat24bppRGB;
using vlm::PixelFormat32bppARGB;
using vlm::PixelFormat32bppCMYK;
using vlmtest::BandLayout;
using vlmtest::Bands;
using vlmtest::TempDir;

// Starting value for every numeric output. No table in these tests expects it, so a probe that
// returns without writing an output leaves it visible in the comparison.
constexpr uint32_t kUntouched = 0xDEADBEEF;

// The starting values are chosen to differ from what a failed probe must leave behind: numbers are
// not 0, names are not null and twoColour is true. A check for 0, nullptr or false therefore
// proves that the probe wrote the field, not merely that nobody touched it. ok needs no such care,
// since the return value is assigned in each run.
struct ProbeResult {
    bool ok = false;
    uint32_t width = kUntouched;
    uint32_t height = kUntouched;
    uint32_t bandCount = kUntouched;
    const char* shortName = "untouched";
    const char* longName = "untouched";
    bool twoColour = true;
    uint32_t pixelFormat = kUntouched;
};

// Runs the probe without the trailing rendering argument, so this is the plain answer; the
// transparent-nodata test calls the function itself to pass one. The wide name has to stay alive
// for the call, hence the local variable. The two names come back as bare pointers that the result
// does not own.
ProbeResult Probe(const std::string& path) {
    ProbeResult r;
    const std::wstring name = vlmtest::Wide(path);
    r.ok = vlm::ProbeImageFile(name.c_str(), &r.width, &r.height, &r.bandCount, &r.shortName,
                               &r.longName, &r.twoColour, &r.pixelFormat);
    return r;
}

// Names are compared by address, not by text. That works because both probes are expected to hand
// out the driver registry's own strings; equal text held in two buffers would count as different.
// Since ok is compared too, a caller that has asserted one result's ok need not check the other's.
bool SameResult(const ProbeResult& a, const ProbeResult& b) {
    return a.ok == b.ok && a.width == b.width && a.height == b.height &&
           a.bandCount == b.bandCount && a.shortName == b.shortName &&
           a.longName == b.longName && a.twoColour == b.twoColour &&
           a.pixelFormat == b.pixelFormat;
}

// States what a failed probe owes its caller: sizes and band count 0, both names null, the flag
// false, but the pixel format not written at all. The last check relies on the starting value, so
// the result must come from a fresh ProbeResult.
void ExpectFailed(const ProbeResult& r) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.width, 0u);
    EXPECT_EQ(r.height, 0u);
    EXPECT_EQ(r.bandCount, 0u);
    EXPECT_EQ(r.shortName, nullptr);
    EXPECT_EQ(r.longName, nullptr);
    EXPECT_FALSE(r.twoColour);
    EXPECT_EQ(r.pixelFormat, kUntouched);
}

// The names as GDAL's driver registry holds them.
std::pair<const char*, const char*> RegistryNames(const char* shortName) {
    GDALDriverH driver = GDALGetDriverByName(shortName);
    // The getters below need a real driver handle, so an unregistered name ends here with two null
    // pointers.
    if (driver == nullptr) return {nullptr, nullptr};
    return {GDALGetDriverShortName(driver), GDALGetDriverLongName(driver)};
}

// Describes one palette band. An entry count of 0 stands for a palette band with no colour table,
// as in the VRT row of the first test; the table's interpretation is RGB unless the caller asks
// for another, as the gray-table row does.
BandLayout Palette(int entries, GDALPaletteInterp interp = GPI_RGB) {
    BandLayout band;
    band.interp = GCI_PaletteIndex;
    band.tableEntries = entries;
    band.tableInterp = interp;
    return band;
}

// Appends b behind a, so a's bands keep the lower band numbers: joining three undefined bands with
// a palette gives bands 1 to 3 undefined and band 4 the palette. The first list is taken by value
// because it is changed and returned.
std::vector<BandLayout> Join(std::vector<BandLayout> a, const std::vector<BandLayout>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// How a layout is put into a file: GDAL's own formats wherever one holds the
// layout, the recording driver for a gray colour table, which no file format
// of this GDAL reads back.
enum class Container { GTiff, GTiff1Bit, Hfa, Vrt, NetCdf, Recording };

// The strings have to match the short names GDAL registers, because RegistryNames looks the driver
// up by them. Both GTiff containers share one driver; they differ in the creation option alone.
const char* DriverOf(Container container) {
    switch (container) {
        case Container::GTiff:
        case Container::GTiff1Bit: return "GTiff";
        case Container::Hfa: return "HFA";
        case Container::Vrt: return "VRT";
        case Container::NetCdf: return "netCDF";
        case Container::Recording: return "VlmRecording";
    }
    // Each enumerator has returned above; this line gives the function a value for anything else.
    // A new container needs a case here and in WriteFixture.
    return "";
}

// Writes the layout into the caller's folder and returns the path to probe. The file names are
// fixed, so two fixtures of the same kind in one folder would collide; callers use a new TempDir
// for each.
std::string WriteFixture(Container container, const std::vector<BandLayout>& bands,
                         const TempDir& dir) {
    switch (container) {
        case Container::GTiff:
            vlmtest::WriteImage(dir.File("image.tif"), "GTiff", bands);
            return dir.File("image.tif");
        case Container::GTiff1Bit:
            // One bit per pixel keeps a colour table at two entries. In an 8-bit file the table
            // would be padded to 256, and the read-back check against Palette(2) would no longer
            // match.
            vlmtest::WriteImage(dir.File("image.tif"), "GTiff", bands, {"NBITS=1"});
            return dir.File("image.tif");
        case Container::Hfa:
            vlmtest::WriteImage(dir.File("image.img"), "HFA", bands);
            return dir.File("image.img");
        case Container::Vrt:
            vlmtest::WriteVrt(dir.File("image.vrt"), bands);
            return dir.File("image.vrt");
        case Container::NetCdf:
            // Several variables: GDAL opens the file as a container of
            // subdatasets, a raster dataset without a single band.
            vlmtest::WriteImage(dir.File("image.nc"), "netCDF",
                                Bands({GCI_GrayIndex, GCI_GrayIndex}));
            return dir.File("image.nc");
        case Container::Recording:
            vlmtest::WriteRecordingFile(dir.File("image.vlmrec"), bands);
            return dir.File("image.vlmrec");
    }
    return "";
}

// One row: container and bands are the input, pixelFormat and twoColour the expected answer. Band
// count, size and driver names are not listed, because the test derives them from the row or asks
// GDAL.
struct LayoutCase {
    const char* label;
    Container container;
    std::vector<BandLayout> bands;
    uint32_t pixelFormat;
    bool twoColour;
};

// Each row goes through the same steps: write the fixture, let GDAL confirm that it holds the
// intended bands, probe it, then compare answer and folder. The confirmation comes first so that a
// format which stores a layout differently fails as a bad fixture and not as a wrong probe answer.
TEST(ProbeImageFile, DecidesPixelFormatAndTwoColourFlagForEachBandLayout) {
    // Held for the whole test, since the gray-table row is both written and opened through this
    // driver.
    vlmtest::ScopedRecordingDriver recording;
    const auto U = GCI_Undefined, R = GCI_RedBand, G = GCI_GreenBand, B = GCI_BlueBand,
               A = GCI_AlphaBand, Gray = GCI_GrayIndex, C = GCI_CyanBand, M = GCI_MagentaBand,
               Y = GCI_YellowBand, K = GCI_BlackBand;
    // Neighbouring rows differ in one point to show what decides. Red, green, blue and alpha give
    // ARGB, yet three undefined bands and alpha stay RGB. Three undefined bands followed by a
    // 256-entry palette give ARGB, so the palette wins there. Cyan, magenta and yellow need black
    // to count as CMYK. A two-entry palette is gray with or without alpha, but two-colour only
    // when it is the single band.
    const std::vector<LayoutCase> cases = {
        {"no bands at all", Container::NetCdf, {}, PixelFormat24bppRGB, false},
        {"red, green, blue", Container::GTiff, Bands({R, G, B}), PixelFormat24bppRGB, false},
        {"red, green, blue, alpha", Container::GTiff, Bands({R, G, B, A}), PixelFormat32bppARGB,
         false},
        {"three undefined", Container::GTiff, Bands({U, U, U}), PixelFormat24bppRGB, false},
        {"four undefined", Container::GTiff, Bands({U, U, U, U}), PixelFormat24bppRGB, false},
        {"three undefined, alpha", Container::GTiff, Bands({U, U, U, A}), PixelFormat24bppRGB,
         false},
        {"one undefined", Container::Hfa, Bands({U}), PixelFormat24bppRGB, false},
        {"gray", Container::GTiff, Bands({Gray}), PixelFormat16bppGrayScale, false},
        {"gray, alpha", Container::GTiff, Bands({Gray, A}), PixelFormat16bppGrayScale, false},
        {"palette, 256 RGB entries", Container::GTiff, {Palette(256)}, PixelFormat32bppARGB,
         false},
        {"palette, gray table", Container::Recording, {Palette(4, GPI_Gray)},
         PixelFormat16bppGrayScale, false},
        {"palette, 2 entries", Container::GTiff1Bit, {Palette(2)}, PixelFormat16bppGrayScale,
         true},
        {"palette with 2 entries, alpha", Container::GTiff1Bit, Join({Palette(2)}, Bands({A})),
         PixelFormat16bppGrayScale, false},
        {"palette without a colour table", Container::Vrt, {Palette(0)}, PixelFormat32bppARGB,
         false},
        {"cyan, magenta, yellow, black", Container::GTiff, Bands({C, M, Y, K}),
         PixelFormat32bppCMYK, false},
        {"cyan, magenta, yellow, black, alpha", Container::GTiff, Bands({C, M, Y, K, A}),
         PixelFormat32bppCMYK, false},
        {"cyan, magenta, yellow", Container::GTiff, Bands({C, M, Y}), PixelFormat24bppRGB,
         false},
        {"three undefined, palette with 256 RGB entries", Container::Vrt,
         Join(Bands({U, U, U}), {Palette(256)}), PixelFormat32bppARGB, false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.container == Container::NetCdf &&
            GetGDALDriverManager()->GetDriverByName("netCDF") == nullptr) {
            // The Windows build's GDAL has no netCDF library.
            std::printf("skipped row \"%s\": no netCDF driver in this GDAL\n", c.label);
            continue;
        }
        // A new folder for each row keeps the snapshots below limited to that row's own files.
        TempDir dir;
        const std::string path = WriteFixture(c.container, c.bands, dir);

        // The fixture holds the layout, as GDAL itself reads it back.
        GDALDatasetH check = GDALOpen(path.c_str(), GA_ReadOnly);
        ASSERT_NE(check, nullptr);
        // The expected size is taken from GDAL, so the table needs none, and the container without
        // bands is held to whatever size GDAL reports for it.
        const uint32_t gdalWidth = static_cast<uint32_t>(GDALGetRasterXSize(check));
        const uint32_t gdalHeight = static_cast<uint32_t>(GDALGetRasterYSize(check));
        // Closed before the snapshot is taken, so nothing this handle does on closing can be
        // mistaken for the probe's work.
        GDALClose(check);
        const auto layout = vlmtest::ReadLayout(path);
        ASSERT_TRUE(vlmtest::SameLayout(layout, c.bands))
            << "fixture reads back as " << vlmtest::DescribeLayout(layout);

        // Taken after the read-back and directly before the probe. A snapshot made earlier would
        // also cover the effects of GDAL's own opening of the file.
        const auto folderBefore = vlmtest::SnapshotFolder(dir.path());
        const std::string currentBefore = vlmtest::CurrentPath();
        const ProbeResult r = Probe(path);

        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.pixelFormat, c.pixelFormat)
            << vlm::PixelFormatName(r.pixelFormat) << " instead of "
            << vlm::PixelFormatName(c.pixelFormat);
        EXPECT_EQ(r.twoColour, c.twoColour);
        // For the netCDF row this demands 0: the fixture writes two variables, but the row's band
        // list is empty because the container itself has no bands.
        EXPECT_EQ(r.bandCount, c.bands.size());
        EXPECT_EQ(r.width, gdalWidth);
        EXPECT_EQ(r.height, gdalHeight);
        const auto names = RegistryNames(DriverOf(c.container));
        // On two char pointers EXPECT_EQ compares addresses. The probe must return the registry's
        // own string; a copy with the same text fails here.
        EXPECT_EQ(r.shortName, names.first);
        EXPECT_EQ(r.longName, names.second);
        EXPECT_EQ(vlmtest::SnapshotFolder(dir.path()), folderBefore);
        EXPECT_EQ(vlmtest::CurrentPath(), currentBefore);
    }
}

TEST(ProbeImageFile, ReportsGdalDriverNamesThatOutliveTheDataset) {
    TempDir dir;
    vlmtest::WriteImage(dir.File("rgb.tif"), "GTiff",
                        Bands({GCI_RedBand, GCI_GreenBand, GCI_BlueBand}));
    // The names are first read after the probe has returned, so a pointer into something released
    // during the call would be caught by the text comparisons below.
    const ProbeResult r = Probe(dir.File("rgb.tif"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.width, 8u);
    EXPECT_EQ(r.height, 8u);
    EXPECT_EQ(r.bandCount, 3u);
    ASSERT_NE(r.shortName, nullptr);
    ASSERT_NE(r.longName, nullptr);
    EXPECT_STREQ(r.shortName, "GTiff");
    EXPECT_STREQ(r.longName, "GeoTIFF");
    // Text equality is settled above; this adds that the pointer is the registry's own, which
    // stays valid for as long as the driver is registered.
    EXPECT_EQ(r.shortName, GDALGetDriverShortName(GDALGetDriverByName("GTiff")));
}

// Three ways of not opening: a missing file, an existing file that is no raster, and a missing
// folder. All three must look the same to the caller.
TEST(ProbeImageFile, FailsWithZeroedOutputsWhenTheFileDoesNotOpen) {
    TempDir dir;
    {
        // The inner block closes the stream, so the text is on disk before the probe tries to open
        // the file.
        std::ofstream text(dir.File("notes.txt"));
        text << "not a raster\n";
    }
    for (const std::string& path : {dir.File("missing.tif"), dir.File("notes.txt"),
                                    dir.File("no-such-folder/missing.tif")}) {
        SCOPED_TRACE(path);
        ExpectFailed(Probe(path));
    }
}

// Which bands the probe takes as red, green and blue, seen by the recording
// driver: only undefined bands among the first three, each counted as
// undefined before it is set and not surveyed again.
struct UndefinedCase {
    const char* label;
    std::vector<GDALColorInterp> interps;
    // Expected calls in order, each a band number counted from 1 and the interpretation set on it.
    // An empty list means that the probe must set nothing.
    std::vector<std::pair<int, GDALColorInterp>> setCalls;
    uint32_t pixelFormat;
};

// The rows separate position from count. With undefined, alpha, undefined, undefined, bands 1 and
// 3 become red and blue, band 2 keeps alpha, so green is given to no band, and band 4 is left
// alone. With gray, alpha, gray, undefined, the one undefined band is fourth and no call is
// expected.
TEST(ProbeImageFile, TakesUndefinedBandsOneToThreeAsRedGreenBlue) {
    vlmtest::ScopedRecordingDriver recording;
    const auto U = GCI_Undefined, A = GCI_AlphaBand, Gray = GCI_GrayIndex;
    const std::vector<UndefinedCase> cases = {
        {"undefined at index 2 only, band 1 gray", {Gray, U}, {{2, GCI_GreenBand}},
         PixelFormat16bppGrayScale},
        {"five undefined", {U, U, U, U, U},
         {{1, GCI_RedBand}, {2, GCI_GreenBand}, {3, GCI_BlueBand}}, PixelFormat24bppRGB},
        {"undefined, alpha, undefined, undefined", {U, A, U, U},
         {{1, GCI_RedBand}, {3, GCI_BlueBand}}, PixelFormat24bppRGB},
        {"gray, alpha, gray, undefined", {Gray, A, Gray, U}, {}, PixelFormat16bppGrayScale},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        vlmtest::WriteRecordingFile(dir.File("image.vlmrec"), Bands(c.interps));
        auto& log = vlmtest::ScopedRecordingDriver::Log();
        // Cleared after the fixture is written, so calls from writing it or from the previous row
        // do not mix with those of the probe.
        log.setCalls.clear();
        const auto folderBefore = vlmtest::SnapshotFolder(dir.path());

        const ProbeResult r = Probe(dir.File("image.vlmrec"));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.pixelFormat, c.pixelFormat) << vlm::PixelFormatName(r.pixelFormat);
        // Comparing whole vectors makes order and repetition count: setting a band twice, or blue
        // before red, fails.
        EXPECT_EQ(log.setCalls, c.setCalls);
        std::vector<GDALColorInterp> expectedAtClose = c.interps;
        // Derives the bands as they should stand at close by applying the expected calls to the
        // input. Gray, undefined with the call {2, green} gives gray, green; the minus one turns
        // GDAL's band number into a vector index.
        for (const auto& call : c.setCalls) expectedAtClose[call.first - 1] = call.second;
        // Shows that the interpretations were still set when the dataset closed, which makes the
        // unchanged folder below meaningful: there was something that could have been saved.
        EXPECT_EQ(log.interpsAtClose, expectedAtClose);
        // The dataset keeps side-car information, yet nothing was saved.
        EXPECT_EQ(vlmtest::SnapshotFolder(dir.path()), folderBefore);
    }

    // The same layout as a GeoTIFF.
    TempDir dir;
    vlmtest::WriteImage(dir.File("gray.tif"), "GTiff", Bands({Gray, U}));
    ASSERT_TRUE(vlmtest::SameLayout(vlmtest::ReadLayout(dir.File("gray.tif")), Bands({Gray, U})));
    const ProbeResult r = Probe(dir.File("gray.tif"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.pixelFormat, PixelFormat16bppGrayScale);
    EXPECT_EQ(r.bandCount, 2u);
    EXPECT_FALSE(r.twoColour);
}

// GDAL would save an interpretation set on a read-only GeoTIFF into an
// .aux.xml beside it and rewrite a VRT in place; the probe changes neither,
// so a second probe reads the same bands as the first.
TEST(ProbeImageFile, LeavesTheImageFolderUntouchedAndAnswersTheSameTwice) {
    vlmtest::ScopedRecordingDriver recording;
    const auto U = GCI_Undefined, A = GCI_AlphaBand;
    const std::vector<std::pair<Container, std::vector<BandLayout>>> cases = {
        {Container::GTiff, Bands({U, U, U})},
        {Container::GTiff, Bands({U, U, U, A})},
        {Container::Vrt, Bands({U, U, U})},
        {Container::Vrt, Bands({U, U, U, A})},
        {Container::Recording, Bands({U, U, U, A})},
    };
    for (const auto& c : cases) {
        // These rows have no label, so driver and layout together name the failing one.
        SCOPED_TRACE(std::string(DriverOf(c.first)) + " " + vlmtest::DescribeLayout(c.second));
        TempDir dir;
        const std::string path = WriteFixture(c.first, c.second, dir);
        ASSERT_TRUE(vlmtest::SameLayout(vlmtest::ReadLayout(path), c.second));
        const auto folderBefore = vlmtest::SnapshotFolder(dir.path());

        const ProbeResult first = Probe(path);
        // Had the first probe saved its settings, this one would read red, green, blue. For the
        // rows with a fourth alpha band the answer would then turn from RGB into ARGB, as the
        // first test expects for red, green, blue, alpha.
        const ProbeResult second = Probe(path);

        ASSERT_TRUE(first.ok);
        // Rule 1 both times: three undefined bands, whatever follows them.
        EXPECT_EQ(first.pixelFormat, PixelFormat24bppRGB);
        EXPECT_TRUE(SameResult(first, second))
            << vlm::PixelFormatName(first.pixelFormat) << " then "
            << vlm::PixelFormatName(second.pixelFormat);
        EXPECT_EQ(vlmtest::SnapshotFolder(dir.path()), folderBefore);
        // Asks GDAL once more, so the bands are confirmed as read and not just the folder's
        // contents.
        EXPECT_TRUE(vlmtest::SameLayout(vlmtest::ReadLayout(path), c.second));
    }
}

// A side-car that the host's folder already holds is read, as the dataset
// that reads the pixels later reads it, and is not rewritten.
TEST(ProbeImageFile, ReadsAnExistingSideCarWithoutRewritingIt) {
    TempDir dir;
    const std::string path = dir.File("image.tif");
    vlmtest::WriteImage(path, "GTiff", Bands({GCI_Undefined, GCI_Undefined, GCI_Undefined}));
    {
        // GDAL looks for the side-car under the full image name plus this suffix, here
        // image.tif.aux.xml. The block closes the stream before anything reads the file.
        std::ofstream sideCar(path + ".aux.xml");
        // Overrides band 1 alone. Bands 2 and 3 have no entry and stay undefined, which gives the
        // layout expected below.
        sideCar << "<PAMDataset>\n  <PAMRasterBand band=\"1\">\n"
                   "    <ColorInterp>Gray</ColorInterp>\n  </PAMRasterBand>\n</PAMDataset>\n";
    }
    const auto layout = Bands({GCI_GrayIndex, GCI_Undefined, GCI_Undefined});
    // Proves that the side-car takes effect. If it were ignored, the file would still have three
    // undefined bands and the case would be the plain RGB one.
    ASSERT_TRUE(vlmtest::SameLayout(vlmtest::ReadLayout(path), layout));
    // The snapshot already includes the side-car, so both a rewritten one and an additional file
    // would show.
    const auto folderBefore = vlmtest::SnapshotFolder(dir.path());

    const ProbeResult r = Probe(path);
    ASSERT_TRUE(r.ok);
    // Two undefined bands only: no rule 1, and the gray band decides.
    EXPECT_EQ(r.pixelFormat, PixelFormat16bppGrayScale) << vlm::PixelFormatName(r.pixelFormat);
    EXPECT_EQ(vlmtest::SnapshotFolder(dir.path()), folderBefore);
    EXPECT_TRUE(vlmtest::SameLayout(vlmtest::ReadLayout(path), layout));
}

TEST(ProbeImageFile, OpensANameBeyondTheLocale) {
    TempDir dir;
    // "карта.tif": every character above U+00FF.
    const std::string path = dir.File("\xD0\xBA\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0.tif");
    // Written before the loop changes the locale, so the probe is what runs under each setting.
    vlmtest::WriteImage(path, "GTiff", Bands({GCI_GrayIndex}));
    // One locale without and one with UTF-8 as its character encoding; the name must open under
    // both, so the probe may not depend on the locale to convert it.
    for (const char* name : {"C", "C.UTF-8"}) {
        vlmtest::ScopedCtypeLocale locale(name);
        // A locale that cannot be set is passed over and does not fail the test, as not every
        // system has both.
        if (!locale.Ok()) continue;
        const ProbeResult r = Probe(path);
        EXPECT_TRUE(r.ok) << name;
        EXPECT_EQ(r.pixelFormat, PixelFormat16bppGrayScale) << name;
    }
}

// The real samples, with the layouts GDAL reports for them.
struct SampleCase {
    const char* file;
    // When false, the row's remaining values are placeholders: the test checks the failure
    // contract instead and never compares them.
    bool opens;
    const char* driver;
    uint32_t width;
    uint32_t height;
    uint32_t bands;
    uint32_t pixelFormat;
    bool twoColour;
};

TEST(ProbeImageFile, ProbesTheSampleRasters) {
    const uint32_t RGB = PixelFormat24bppRGB, ARGB = PixelFormat32bppARGB,
                   GRAY = PixelFormat16bppGrayScale;
    // The band layout decides, not the file name. rgb_ntf_cmyk.jpg arrives as three bands and is
    // RGB, and rgbsmall_cmyk.tif has four bands but is expected as ARGB. oddsize1bit.tif and
    // oddsize_1bit2b.tif have the same size and both are gray, yet the second band of the latter
    // rules out two-colour. utmsmall.img gives RGB from one band, the same answer as the single
    // undefined HFA band in the first test.
    const std::vector<SampleCase> cases = {
        {"1bit.bmp", true, "BMP", 32, 32, 1, GRAY, true},
        {"389225main_sw_1965_1024.jpg", true, "JPEG", 1024, 768, 3, RGB, false},
        {"8bit_pal.bmp", true, "BMP", 20, 20, 1, ARGB, false},
        {"RGB.byte.tif", true, "GTiff", 791, 718, 3, RGB, false},
        {"RGBA.uint16.tif", true, "GTiff", 634, 411, 4, ARGB, false},
        {"albania.jpg", true, "JPEG", 361, 260, 3, RGB, false},
        {"bug407.gif", true, "GIF", 400, 400, 1, ARGB, false},
        {"byte.jp2", true, "JP2OpenJPEG", 100, 100, 1, GRAY, false},
        {"byte.tif", true, "GTiff", 20, 20, 1, GRAY, false},
        {"i8u_c_i.img", true, "HFA", 233, 250, 1, ARGB, false},
        {"int16.tif", true, "GTiff", 20, 20, 1, GRAY, false},
        {"oddsize1bit.tif", true, "GTiff", 99, 99, 1, GRAY, true},
        {"oddsize_1bit2b.tif", true, "GTiff", 99, 99, 2, GRAY, false},
        {"rgb_ntf_cmyk.jpg", true, "JPEG", 50, 50, 3, RGB, false},
        {"rgba.tif", true, "GTiff", 20, 20, 4, ARGB, false},
        {"rgbsmall.tif", true, "GTiff", 50, 50, 3, RGB, false},
        {"rgbsmall_cmyk.tif", true, "GTiff", 50, 50, 4, ARGB, false},
        {"rotated.tif", true, "GTiff", 10, 15, 1, GRAY, false},
        {"shade.tif", true, "GTiff", 1024, 1024, 1, GRAY, false},
        {"small_world_pct.tif", true, "GTiff", 400, 200, 1, ARGB, false},
        {"stefan_full_greyalpha.tif", true, "GTiff", 162, 150, 2, GRAY, false},
        {"stefan_full_rgba.png", true, "PNG", 162, 150, 4, ARGB, false},
        {"stefan_full_rgba.tif", true, "GTiff", 162, 150, 4, ARGB, false},
        {"stefan_full_rgba_alpha_1bit.jp2", true, "JP2OpenJPEG", 162, 150, 4, ARGB, false},
        {"stefan_full_rgba_pct32.png", true, "PNG", 162, 150, 1, ARGB, false},
        {"tbbn2c16.png", true, "PNG", 32, 32, 3, RGB, false},
        {"test.png", true, "PNG", 400, 400, 1, ARGB, false},
        {"test.wld", false, nullptr, 0, 0, 0, 0, false},
        {"utmsmall.img", true, "HFA", 100, 100, 1, RGB, false},
    };
    vlmtest::EnsureGdal();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        // Probing a copy in its own folder keeps the samples out of reach of any write and limits
        // the snapshot to this one case.
        const std::string path = vlmtest::CopySample(c.file, dir);
        const auto folderBefore = vlmtest::SnapshotFolder(dir.path());
        const ProbeResult r = Probe(path);
        if (!c.opens) {
            ExpectFailed(r);
            continue;
        }
        ASSERT_TRUE(r.ok);
        ASSERT_NE(r.shortName, nullptr);
        // Compared as text, because the table holds its own literals; the address check against
        // the registry is made in the earlier tests.
        EXPECT_STREQ(r.shortName, c.driver);
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
        EXPECT_EQ(r.bandCount, c.bands);
        EXPECT_EQ(r.pixelFormat, c.pixelFormat) << vlm::PixelFormatName(r.pixelFormat);
        EXPECT_EQ(r.twoColour, c.twoColour);
        EXPECT_EQ(vlmtest::SnapshotFolder(dir.path()), folderBefore);
    }
}

// With transparent nodata asked for, an image whose drawn bands have a GDAL
// mask becomes ARGB (CMYK excepted); the rendering says which masks give alpha.
TEST(ProbeImageFile, TransparentNoDataDecidesArgbAndTheMaskBands) {
    const auto R = GCI_RedBand, G = GCI_GreenBand, B = GCI_BlueBand, A = GCI_AlphaBand,
               Gray = GCI_GrayIndex, C = GCI_CyanBand, M = GCI_MagentaBand, Y = GCI_YellowBand,
               K = GCI_BlackBand, P = GCI_PaletteIndex;
    // How the fixture gets its mask: not at all, through a nodata value on each band, or as one
    // mask that all bands share.
    enum class Mask { None, NoData, PerDataset };
    struct Case {
        const char* label;
        GDALDataType type;
        std::vector<GDALColorInterp> interps;
        Mask mask;
        // 0 where there is no palette band. The value 2 also switches the file to one bit per
        // pixel.
        int paletteEntries;
        uint32_t pixelFormat;  // with the setting
        // Numbers, counted from 1, of the bands whose masks give alpha. Nodata on red, green and
        // blue yields {1, 2, 3}, because each band has its own mask; a per-dataset mask yields
        // {1}, because one band's mask already stands for all.
        std::vector<int> maskBands;
        // True where an image that is gray without the setting is drawn as ARGB. That includes the
        // two-entry palette with nodata, but not the 256-entry one, which is ARGB anyway.
        bool grayInArgb;
        // True in exactly the rows that expect ARGB, whether alpha comes from a mask or from an
        // alpha band.
        bool alphaWeighted;
    };
    // An alpha band is enough without any mask: gray with alpha is 16-bit gray in the first test
    // and ARGB here, with an empty mask list. CMYK with nodata keeps its format and lists no
    // masks, and rows with neither mask nor alpha keep the plain answer.
    const std::vector<Case> cases = {
        {"RGB", GDT_Byte, {R, G, B}, Mask::None, 0, PixelFormat24bppRGB, {}, false, false},
        {"RGB, nodata", GDT_Byte, {R, G, B}, Mask::NoData, 0, PixelFormat32bppARGB, {1, 2, 3},
         false, true},
        {"RGB, per-dataset mask", GDT_Byte, {R, G, B}, Mask::PerDataset, 0, PixelFormat32bppARGB,
         {1}, false, true},
        {"16-bit RGB, nodata", GDT_UInt16, {R, G, B}, Mask::NoData, 0, PixelFormat32bppARGB,
         {1, 2, 3}, false, true},
        {"16-bit gray, nodata", GDT_UInt16, {Gray}, Mask::NoData, 0, PixelFormat32bppARGB, {1},
         true, true},
        {"float gray, per-dataset mask", GDT_Float32, {Gray}, Mask::PerDataset, 0,
         PixelFormat32bppARGB, {1}, true, true},
        {"gray, alpha", GDT_Byte, {Gray, A}, Mask::None, 0, PixelFormat32bppARGB, {}, true, true},
        {"RGBA", GDT_Byte, {R, G, B, A}, Mask::None, 0, PixelFormat32bppARGB, {}, false, true},
        {"CMYK, nodata", GDT_Byte, {C, M, Y, K}, Mask::NoData, 0, PixelFormat32bppCMYK, {},
         false, false},
        {"palette, nodata", GDT_Byte, {P}, Mask::NoData, 256, PixelFormat32bppARGB, {1}, false,
         true},
        // A two-colour image is gray: its palette band is drawn through the table.
        {"palette of 2 entries, nodata", GDT_Byte, {P}, Mask::NoData, 2, PixelFormat32bppARGB,
         {1}, true, true},
        {"palette of 2 entries", GDT_Byte, {P}, Mask::None, 2, PixelFormat16bppGrayScale, {},
         false, false},
    };
    // Needed before the loop, which asks the driver manager for GTiff directly; the lookup gives
    // null until GDAL's drivers are registered.
    vlmtest::EnsureGdal();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string path = dir.File("image.tif");
        {
            GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
            char** options = nullptr;
            // A 1-bit file keeps a table of two entries (8 bits pad it to 256).
            if (c.paletteEntries == 2) options = CSLSetNameValue(options, "NBITS", "1");
            GDALDataset* ds = gtiff->Create(path.c_str(), 16, 8, static_cast<int>(c.interps.size()),
                                            c.type, options);
            // The option list belongs to the caller and is no longer needed once Create has
            // returned. For rows without options it is null, which CSLDestroy accepts.
            CSLDestroy(options);
            ASSERT_NE(ds, nullptr);
            for (size_t b = 0; b < c.interps.size(); ++b) {
                GDALRasterBand* band = ds->GetRasterBand(static_cast<int>(b) + 1);
                band->SetColorInterpretation(c.interps[b]);
                if (c.interps[b] == P) {
                    GDALColorTable table;
                    for (int i = 0; i < c.paletteEntries; ++i) {
                        // Entries differ in red alone and are fully opaque, so no transparency
                        // comes from the colour table itself.
                        const GDALColorEntry e{static_cast<short>(i), 0, 0, 255};
                        table.SetColorEntry(i, &e);
                    }
                    band->SetColorTable(&table);
                }
                if (c.mask == Mask::NoData) band->SetNoDataValue(0);
            }
            if (c.mask == Mask::PerDataset) {
                ASSERT_EQ(ds->CreateMaskBand(GMF_PER_DATASET), CE_None);
            }
            // Closing writes the file out. The probe opens it by name afterwards and needs it
            // complete.
            GDALClose(GDALDataset::ToHandle(ds));
        }
        const std::wstring name = vlmtest::Wide(path);
        // The baseline, made without a rendering argument, against which both settings are
        // compared.
        const ProbeResult plain = Probe(path);
        ASSERT_TRUE(plain.ok);
        for (bool transparent : {false, true}) {
            SCOPED_TRACE(transparent ? "transparent nodata" : "setting off");
            // A new rendering for each pass, so the results of one setting cannot leak into the
            // other.
            vlm::ImageRendering rendering;
            rendering.transparentNoData = transparent;
            ProbeResult r;
            r.ok = vlm::ProbeImageFile(name.c_str(), &r.width, &r.height, &r.bandCount,
                                       &r.shortName, &r.longName, &r.twoColour, &r.pixelFormat,
                                       &rendering);
            ASSERT_TRUE(r.ok);
            if (!transparent) {
                // Passing a rendering with the setting off must change nothing: the answer equals
                // the baseline and the rendering's own outputs stay empty or false.
                EXPECT_TRUE(SameResult(r, plain));
                EXPECT_TRUE(rendering.maskBands.empty());
                EXPECT_FALSE(rendering.grayInArgb || rendering.alphaWeighted);
                continue;
            }
            EXPECT_EQ(r.pixelFormat, c.pixelFormat) << vlm::PixelFormatName(r.pixelFormat);
            EXPECT_EQ(rendering.maskBands, c.maskBands);
            EXPECT_EQ(rendering.grayInArgb, c.grayInArgb);
            EXPECT_EQ(rendering.alphaWeighted, c.alphaWeighted);
            // Turning into ARGB clears the two-colour flag; otherwise the baseline's flag stands.
            // The two-entry palette goes from true to false with nodata and stays true without it.
            const bool expectedTwoColour =
                c.pixelFormat == PixelFormat32bppARGB ? false : plain.twoColour;
            EXPECT_EQ(r.twoColour, expectedTwoColour);
        }
    }
}

}  // namespace
