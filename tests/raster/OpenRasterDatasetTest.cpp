// Opening a dataset from a host file name: what GDAL receives (the full path
// in the form that names the file), a current directory that never changes,
// names refused before GDAL sees them, and read-only datasets that write
// nothing.
#include "raster/OpenRasterDataset.h"

#include <gdal.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>

#include "raster/RasterFixtures.h"
#include "support/TestSupport.h"

namespace {

using vlm::OpenRasterDataset;
using vlm::OpenRasterDatasetInPlace;
using vlmtest::TempDir;
using vlmtest::Wide;

// A path as the system spells it once made full: '\' between folders on
// Windows, where the tests' own paths may use '/'.
std::string SystemForm(std::string path) {
#ifdef _WIN32
    for (char& c : path)
        if (c == '/') c = '\\';
#endif
    return path;
}

// Every test starts in a folder of its own that holds none of the files, and
// the test's current directory comes back afterwards.
class OpenRasterDatasetTest : public ::testing::Test {
protected:
    void SetUp() override {
        vlmtest::EnsureGdal();
        ASSERT_TRUE(vlmtest::ChangeFolder(home.path().c_str()));
        home_ = vlmtest::CurrentPath();
    }

    vlm::detail::ScopedDataset Open(const std::wstring& name) {
        return vlm::detail::ScopedDataset(OpenRasterDataset(name.c_str()));
    }

    vlmtest::CurrentPathGuard restoreCurrentPath;
    vlmtest::ScopedRecordingDriver recording;
    TempDir home;
    TempDir images;
    std::string home_;
};

// The current directory is the whole process's: other threads of the host
// resolve their relative names against it while GDAL opens.
TEST_F(OpenRasterDatasetTest, OpensAFullPathReadOnlyWithoutSwitchingFolders) {
    const std::string path = images.File("sheet.vlmrec");
    vlmtest::WriteRecordingFile(path, vlmtest::Bands({GCI_GrayIndex}));
    auto dataset = Open(Wide(path));
    ASSERT_TRUE(dataset);
    EXPECT_EQ(dataset->GetAccess(), GA_ReadOnly);
    const auto& log = vlmtest::ScopedRecordingDriver::Log();
    EXPECT_EQ(log.openedName, SystemForm(path));
    EXPECT_EQ(log.folderAtOpen, home_) << "the open ran in the caller's folder";
    EXPECT_EQ(vlmtest::CurrentPath(), home_);
}

// The library's own threads open from a full path and leave the process's
// current directory alone; a relative name is refused.
TEST_F(OpenRasterDatasetTest, OpensAFullPathInPlaceWithoutSwitchingFolders) {
    const std::string path = images.File("sheet.vlmrec");
    vlmtest::WriteRecordingFile(path, vlmtest::Bands({GCI_GrayIndex}));
    vlm::detail::ScopedDataset dataset(
        OpenRasterDatasetInPlace(Wide(path).c_str()));
    ASSERT_TRUE(dataset);
    EXPECT_EQ(dataset->GetAccess(), GA_ReadOnly);
    const auto& log = vlmtest::ScopedRecordingDriver::Log();
    EXPECT_EQ(log.openedName, path);
    EXPECT_EQ(log.folderAtOpen, home_) << "the open ran in the caller's folder";
    EXPECT_EQ(vlmtest::CurrentPath(), home_);

    ASSERT_TRUE(vlmtest::ChangeFolder(images.path().c_str()));
    EXPECT_EQ(OpenRasterDatasetInPlace(L"sheet.vlmrec"), nullptr);
}

TEST_F(OpenRasterDatasetTest, OpensAGeoTiffAndRestoresTheCurrentDirectory) {
    const std::string path = images.File("rgb.tif");
    vlmtest::WriteImage(path, "GTiff", vlmtest::Bands({GCI_RedBand, GCI_GreenBand, GCI_BlueBand}));
    auto dataset = Open(Wide(path));
    ASSERT_TRUE(dataset);
    EXPECT_EQ(dataset->GetAccess(), GA_ReadOnly);
    EXPECT_EQ(dataset->GetRasterCount(), 3);
    EXPECT_EQ(vlmtest::CurrentPath(), home_);
}

TEST_F(OpenRasterDatasetTest, ResolvesABareNameInTheCurrentDirectory) {
    vlmtest::WriteRecordingFile(home.File("sheet.vlmrec"), vlmtest::Bands({GCI_GrayIndex}));
    auto dataset = Open(L"sheet.vlmrec");
    ASSERT_TRUE(dataset);
    const auto& log = vlmtest::ScopedRecordingDriver::Log();
    EXPECT_EQ(log.openedName, home_ + vlmtest::kSeparator + "sheet.vlmrec");
    EXPECT_EQ(log.folderAtOpen, home_);
    EXPECT_EQ(vlmtest::CurrentPath(), home_);
}

// GDAL gets the full path of a relative name with a folder, resolved once
// from the current directory.
TEST_F(OpenRasterDatasetTest, OpensARelativeNameWithAFolderPartOnce) {
    std::filesystem::create_directories(home.File("maps/maps"));
    vlmtest::WriteRecordingFile(home.File("maps/sheet.vlmrec"), vlmtest::Bands({GCI_GrayIndex}));
    auto dataset = Open(L"maps/sheet.vlmrec");
    ASSERT_TRUE(dataset);
    const auto& log = vlmtest::ScopedRecordingDriver::Log();
    EXPECT_EQ(log.openedName, home_ + vlmtest::kSeparator + "maps" + vlmtest::kSeparator +
                                  "sheet.vlmrec");
    EXPECT_EQ(log.folderAtOpen, home_);
    EXPECT_EQ(vlmtest::CurrentPath(), home_);

    // A decoy where the doubled folder would lead: the right file opens.
    vlmtest::WriteImage(home.File("maps/sheet.tif"), "GTiff", vlmtest::Bands({GCI_GrayIndex}));
    vlmtest::WriteImage(home.File("maps/maps/sheet.tif"), "GTiff",
                        vlmtest::Bands({GCI_RedBand, GCI_GreenBand, GCI_BlueBand}));
    auto tiff = Open(L"maps/sheet.tif");
    ASSERT_TRUE(tiff);
    EXPECT_EQ(tiff->GetRasterCount(), 1);
    EXPECT_EQ(vlmtest::CurrentPath(), home_);
}

TEST_F(OpenRasterDatasetTest, FailsForMissingFilesWithoutSwitchingFolders) {
    const auto& log = vlmtest::ScopedRecordingDriver::Log();
    for (const std::string& name : {images.File("missing.vlmrec"),
                                    images.File("no-such-folder/missing.vlmrec"),
                                    std::string("missing.vlmrec")}) {
        SCOPED_TRACE(name);
        const int opensBefore = log.opens;
        EXPECT_FALSE(Open(Wide(name)));
        EXPECT_EQ(log.opens, opensBefore + 1);
        EXPECT_EQ(log.folderAtOpen, home_);
        EXPECT_EQ(vlmtest::CurrentPath(), home_);
    }
    EXPECT_FALSE(Open(Wide(images.File("missing.tif"))));
    EXPECT_EQ(vlmtest::CurrentPath(), home_);
}

// Only raster datasets: a file that GDAL reads as vector data alone is no image.
TEST_F(OpenRasterDatasetTest, OpensRasterDataOnly) {
    const std::string path = images.File("points.geojson");
    {
        std::ofstream out(path);
        out << R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
            << R"("geometry":{"type":"Point","coordinates":[1,2]}}]})";
    }
    GDALDatasetH vector = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    ASSERT_NE(vector, nullptr);  // the fixture is vector data GDAL reads
    GDALClose(vector);
    EXPECT_FALSE(Open(Wide(path)));
    EXPECT_EQ(vlmtest::CurrentPath(), home_);
}

// Names the fixed buffers cannot hold never reach GDAL.
TEST_F(OpenRasterDatasetTest, RefusesNamesBeyondTheBuffersWithoutTouchingAnything) {
    const auto& log = vlmtest::ScopedRecordingDriver::Log();
    const std::wstring suffix = L".vlmrec";
    // Absolute names of a given total length in characters (on Windows with
    // a drive, which GetFullPathNameW would otherwise add).
#ifdef _WIN32
    const std::wstring root = L"C:\\";
#else
    const std::wstring root = L"/";
#endif
    auto absolute = [&](size_t length, wchar_t fill) {
        std::wstring name = root;
        name.append(length - root.size() - suffix.size(), fill);
        return name + suffix;
    };
    // A relative name whose full path (home, '/', name) has `length` characters.
    auto relative = [&](size_t length) {
        const size_t prefix = Wide(home_).size() + 1;
        return std::wstring(length - prefix - suffix.size(), L'a') + suffix;
    };
    struct Case {
        const char* label;
        std::wstring name;
        bool reachesGdal;
    } cases[] = {
        {"full path of 4095 characters", absolute(4095, L'a'), true},
        {"full path of 4096 characters", absolute(4096, L'a'), false},
        {"relative name, full path of 4095", relative(4095), true},
        {"relative name, full path of 4096", relative(4096), false},
        // U+00E9 takes two bytes: 1 + 1 + 2 * 2043 + 7 = 4095 bytes; 1 + 2 * 2044 + 7 = 4096
        // (Windows: 3 + 1 + 2 * 2042 + 7 = 4095; 3 + 2 + 2 * 2042 + 7 = 4096).
        {"narrow form of 4095 bytes",
         root + std::wstring(1, L'a') +
             std::wstring(root.size() == 1 ? 2043 : 2042, L'\u00e9') + suffix,
         true},
        {"narrow form of 4096 bytes",
         root + std::wstring(root.size() == 1 ? 0 : 2, L'a') +
             std::wstring(root.size() == 1 ? 2044 : 2042, L'\u00e9') + suffix,
         false},
        {"name ending in '/'", Wide(images.path()) + L"/", false},
        {"empty name", L"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const int opensBefore = log.opens;
        EXPECT_FALSE(Open(c.name));
        EXPECT_EQ(log.opens, opensBefore + (c.reachesGdal ? 1 : 0));
        EXPECT_EQ(vlmtest::CurrentPath(), home_);
    }
    EXPECT_EQ(OpenRasterDataset(nullptr), nullptr);
    EXPECT_EQ(vlmtest::CurrentPath(), home_);
}

// Names beyond Latin-1 in every script open whatever the C runtime's locale:
// GDAL gets the exact UTF-8 on Windows (which it maps back to UTF-16), and
// on POSIX the locale's form or, when the "C" locale has none, the UTF-8
// that names such files. A value that is no character never reaches GDAL.
TEST_F(OpenRasterDatasetTest, OpensNamesInEveryScript) {
    const auto& log = vlmtest::ScopedRecordingDriver::Log();
    vlmtest::ScopedCtypeLocale locale("C");
    ASSERT_TRUE(locale.Ok());
    const char* const names[] = {
        "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0.vlmrec",                  // Карта
        "\xE5\x9C\xB0\xE5\x9B\xB3_\xE6\x9D\xB1\xE4\xBA\xAC.vlmrec",       // 地図_東京
        "map_\xF0\x9F\x97\xBA_\xF0\x9F\x98\x80.vlmrec",                      // map_🗺_😀
        "\xC5\x81\xC3\xB3" "d\xC5\xBA.vlmrec",                                   // Łódź
        "cart\xC3\xA9.vlmrec",                                                // carté
    };
    for (const char* utf8Name : names) {
        SCOPED_TRACE(utf8Name);
        const std::string path = images.File(utf8Name);
        vlmtest::WriteRecordingFile(path, vlmtest::Bands({GCI_GrayIndex}));
        auto dataset = Open(Wide(path));
        ASSERT_TRUE(dataset);
        EXPECT_EQ(log.openedName, SystemForm(path)) << "UTF-8 reaches GDAL";
        EXPECT_EQ(vlmtest::CurrentPath(), home_);
    }
    std::wstring withSurrogate = Wide(images.File("a"));
    withSurrogate.push_back(static_cast<wchar_t>(0xDC00));
    withSurrogate += L"b.vlmrec";
    const int opensBefore = log.opens;
    EXPECT_FALSE(Open(withSurrogate));
    EXPECT_EQ(log.opens, opensBefore);
}

// A full path of MAX_PATH characters or more reaches GDAL in the system's
// long form, which opens it.
TEST_F(OpenRasterDatasetTest, OpensAPathBeyondMaxPath) {
    std::string folder = images.path();
    while (folder.size() < 300) folder += vlmtest::kSeparator + std::string(40, 'f');
    std::filesystem::path longFolder = std::filesystem::u8path(SystemForm(folder));
#ifdef _WIN32
    longFolder = std::filesystem::path(L"\\\\?\\" + longFolder.wstring());
#endif
    std::filesystem::create_directories(longFolder);
    const std::string path = folder + vlmtest::kSeparator + "sheet.vlmrec";
#ifdef _WIN32
    vlmtest::WriteRecordingFile("\\\\?\\" + SystemForm(path), vlmtest::Bands({GCI_GrayIndex}));
    const std::string expected = "\\\\?\\" + SystemForm(path);
#else
    vlmtest::WriteRecordingFile(path, vlmtest::Bands({GCI_GrayIndex}));
    const std::string expected = path;
#endif
    auto dataset = Open(Wide(path));
    ASSERT_TRUE(dataset);
    EXPECT_EQ(vlmtest::ScopedRecordingDriver::Log().openedName, expected);
}

// A locale that can write the name gives its own form (POSIX, where names
// are bytes); here C.UTF-8, whose form is UTF-8 as well.
TEST_F(OpenRasterDatasetTest, UsesTheLocalesFormWhereItHasOne) {
    VLM_POSIX_ONLY("Windows names are UTF-16; GDAL takes them as UTF-8 whatever the locale");
    vlmtest::ScopedCtypeLocale locale("C.UTF-8");
    if (!locale.Ok()) GTEST_SKIP() << "no C.UTF-8 locale";
    const std::string path = images.File("\xC5\x81\xC3\xB3" "d\xC5\xBA.vlmrec");
    vlmtest::WriteRecordingFile(path, vlmtest::Bands({GCI_GrayIndex}));
    ASSERT_TRUE(Open(Wide(path)));
    EXPECT_EQ(vlmtest::ScopedRecordingDriver::Log().openedName, path);
}

// Opened by a relative name, a VRT's relative sources are found beside the
// VRT, since GDAL is given the VRT's full path.
TEST_F(OpenRasterDatasetTest, AVrtOpenedByARelativeNameFindsItsSources) {
    std::filesystem::create_directories(home.File("maps"));
    ASSERT_TRUE(vlmtest::WriteGTiff(home.File("maps/source.tif"), 8, 4, GDT_Byte,
                                    {GCI_GrayIndex},
                                    [](int, int x, int y) { return 10 * y + x + 1; }));
    {
        std::ofstream vrt(home.File("maps/view.vrt"));
        vrt << "<VRTDataset rasterXSize=\"8\" rasterYSize=\"4\">\n"
               "  <VRTRasterBand dataType=\"Byte\" band=\"1\">\n"
               "    <SimpleSource>\n"
               "      <SourceFilename relativeToVRT=\"1\">source.tif</SourceFilename>\n"
               "      <SourceBand>1</SourceBand>\n"
               "    </SimpleSource>\n"
               "  </VRTRasterBand>\n"
               "</VRTDataset>\n";
    }
    auto dataset = Open(L"maps/view.vrt");
    ASSERT_TRUE(dataset);
    uint8_t pixels[32] = {};
    ASSERT_EQ(dataset->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, 8, 4, pixels, 8, 4, GDT_Byte,
                                                  0, 0, nullptr),
              CE_None);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(pixels[y * 8 + x], 10 * y + x + 1) << x << "," << y;
    EXPECT_EQ(vlmtest::CurrentPath(), home_);
}

// A current directory whose name is not UTF-8 stays as it is: an absolute
// name opens where it is.
TEST_F(OpenRasterDatasetTest, LeavesACurrentDirectoryItCannotNameAlone) {
    VLM_POSIX_ONLY("needs a folder name that is not UTF-8; Windows names are UTF-16");
    const std::string odd = home_ + "/\xFF";  // not UTF-8
    ASSERT_TRUE(std::filesystem::create_directory(odd.c_str()));
    ASSERT_TRUE(vlmtest::ChangeFolder(odd.c_str()));
    const std::string path = images.File("sheet.vlmrec");
    vlmtest::WriteRecordingFile(path, vlmtest::Bands({GCI_GrayIndex}));

    auto dataset = Open(Wide(path));
    ASSERT_TRUE(dataset);
    EXPECT_EQ(vlmtest::ScopedRecordingDriver::Log().folderAtOpen, odd);
    EXPECT_EQ(vlmtest::CurrentPath(), odd);
}

// Changes made on a dataset opened here stay in memory: GDAL writes no
// side-car beside the host's file when the dataset is closed.
TEST_F(OpenRasterDatasetTest, DatasetsNeverWriteBesideTheHostsFile) {
    const std::string path = images.File("gray.tif");
    vlmtest::WriteImage(path, "GTiff", vlmtest::Bands({GCI_GrayIndex}));
    const auto before = vlmtest::SnapshotFolder(images.path());
    {
        auto dataset = Open(Wide(path));
        ASSERT_TRUE(dataset);
        dataset->SetMetadataItem("NOTE", "changed");
        dataset->GetRasterBand(1)->SetColorInterpretation(GCI_RedBand);
    }
    EXPECT_EQ(vlmtest::SnapshotFolder(images.path()), before);
    EXPECT_TRUE(vlmtest::SameLayout(vlmtest::ReadLayout(path), vlmtest::Bands({GCI_GrayIndex})));
}

TEST_F(OpenRasterDatasetTest, KeepsChangesInMemoryOnlyWhereGdalCanBeToldTo) {
    const std::string tiff = images.File("gray.tif");
    const std::string vrt = images.File("gray.vrt");
    vlmtest::WriteImage(tiff, "GTiff", vlmtest::Bands({GCI_GrayIndex}));
    vlmtest::WriteVrt(vrt, vlmtest::Bands({GCI_GrayIndex}));
    vlm::detail::ScopedDataset tiffDataset(
        GDALDataset::FromHandle(GDALOpen(tiff.c_str(), GA_ReadOnly)));
    vlm::detail::ScopedDataset vrtDataset(
        GDALDataset::FromHandle(GDALOpen(vrt.c_str(), GA_ReadOnly)));
    ASSERT_TRUE(tiffDataset && vrtDataset);
    EXPECT_TRUE(vlm::detail::KeepChangesInMemory(tiffDataset.get()));
    EXPECT_FALSE(vlm::detail::KeepChangesInMemory(vrtDataset.get()));
    EXPECT_FALSE(vlm::detail::KeepChangesInMemory(nullptr));
}

}  // namespace
