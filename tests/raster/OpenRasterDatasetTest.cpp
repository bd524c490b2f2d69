// Opening a dataset from a host file name: what GDAL receives and in which
// current directory, names refused before anything changes, the current
// directory after every outcome, and read-only datasets that write nothing.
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

using vlm::NameConversion;
using vlm::OpenRasterDataset;
using vlmtest::TempDir;
using vlmtest::Wide;

// Every test starts in a folder of its own that holds none of the files, and
// the test's current directory comes back afterwards.
class OpenRasterDatasetTest : public ::testing::Test {
protected:
    void SetUp() override {
        vlmtest::EnsureGdal();
        ASSERT_TRUE(vlmtest::ChangeFolder(home.path().c_str()));
        home_ = vlmtest::CurrentPath();
    }

    // The images' folder as the system spells it once entered.
    std::string imagesFolder() const { return std::filesystem::canonical(images.path()).string(); }

    vlm::detail::ScopedDataset Open(const std::wstring& name,
                                    NameConversion conversion = NameConversion::Locale) {
        return vlm::detail::ScopedDataset(OpenRasterDataset(name.c_str(), conversion));
    }

    vlmtest::CurrentPathGuard restoreCurrentPath;
    vlmtest::ScopedRecordingDriver recording;
    TempDir home;
    TempDir images;
    std::string home_;
};

TEST_F(OpenRasterDatasetTest, OpensAFullPathReadOnlyInTheFilesFolder) {
    const std::string path = images.File("sheet.vlmrec");
    vlmtest::WriteRecordingFile(path, vlmtest::Bands({GCI_GrayIndex}));
    for (NameConversion conversion : {NameConversion::Ansi, NameConversion::Locale}) {
        auto dataset = Open(Wide(path), conversion);
        ASSERT_TRUE(dataset);
        EXPECT_EQ(dataset->GetAccess(), GA_ReadOnly);
        const auto& log = vlmtest::ScopedRecordingDriver::Log();
        EXPECT_EQ(log.openedName, path);
        EXPECT_EQ(log.folderAtOpen, imagesFolder());
        EXPECT_EQ(vlmtest::CurrentPath(), home_);
    }
}

// The library's own threads open from a full path and leave the process's
// current directory alone; a relative name is refused.
TEST_F(OpenRasterDatasetTest, OpensAFullPathInPlaceWithoutSwitchingFolders) {
    const std::string path = images.File("sheet.vlmrec");
    vlmtest::WriteRecordingFile(path, vlmtest::Bands({GCI_GrayIndex}));
    vlm::detail::ScopedDataset dataset(
        OpenRasterDatasetInPlace(Wide(path).c_str(), NameConversion::Locale));
    ASSERT_TRUE(dataset);
    EXPECT_EQ(dataset->GetAccess(), GA_ReadOnly);
    const auto& log = vlmtest::ScopedRecordingDriver::Log();
    EXPECT_EQ(log.openedName, path);
    EXPECT_EQ(log.folderAtOpen, home_) << "the open ran in the caller's folder";
    EXPECT_EQ(vlmtest::CurrentPath(), home_);

    ASSERT_TRUE(vlmtest::ChangeFolder(images.path().c_str()));
    EXPECT_EQ(OpenRasterDatasetInPlace(L"sheet.vlmrec", NameConversion::Locale), nullptr);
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
    EXPECT_EQ(log.openedName, "sheet.vlmrec");
    EXPECT_EQ(log.folderAtOpen, home_);
    EXPECT_EQ(vlmtest::CurrentPath(), home_);
}

// GDAL gets the file part of a relative name with a folder, so that the
// folder is not resolved a second time from the file's own folder.
TEST_F(OpenRasterDatasetTest, OpensARelativeNameWithAFolderPartOnce) {
    std::filesystem::create_directories(home.File("maps/maps"));
    vlmtest::WriteRecordingFile(home.File("maps/sheet.vlmrec"), vlmtest::Bands({GCI_GrayIndex}));
    auto dataset = Open(L"maps/sheet.vlmrec");
    ASSERT_TRUE(dataset);
    const auto& log = vlmtest::ScopedRecordingDriver::Log();
    EXPECT_EQ(log.openedName, "sheet.vlmrec");
    EXPECT_EQ(log.folderAtOpen, home_ + vlmtest::kSeparator + "maps");
    EXPECT_EQ(vlmtest::CurrentPath(), home_);

    // A decoy where the doubled folder would lead: the right file opens.
    vlmtest::WriteImage(home.File("maps/sheet.tif"), "GTiff", vlmtest::Bands({GCI_GrayIndex}));
    vlmtest::WriteImage(home.File("maps/maps/sheet.tif"), "GTiff",
                        vlmtest::Bands({GCI_RedBand, GCI_GreenBand, GCI_BlueBand}));
    auto tiff = Open(L"maps/sheet.tif", NameConversion::Ansi);
    ASSERT_TRUE(tiff);
    EXPECT_EQ(tiff->GetRasterCount(), 1);
    EXPECT_EQ(vlmtest::CurrentPath(), home_);
}

TEST_F(OpenRasterDatasetTest, FailsAndRestoresTheCurrentDirectoryForMissingFiles) {
    const auto& log = vlmtest::ScopedRecordingDriver::Log();
    struct Case {
        std::string name;
        std::string folderAtOpen;  // the switch to a missing folder fails silently
    } cases[] = {
        {images.File("missing.vlmrec"), imagesFolder()},
        {images.File("no-such-folder/missing.vlmrec"), home_},
        {"missing.vlmrec", home_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int opensBefore = log.opens;
        EXPECT_FALSE(Open(Wide(c.name)));
        EXPECT_EQ(log.opens, opensBefore + 1);
        EXPECT_EQ(log.folderAtOpen, c.folderAtOpen);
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
        NameConversion conversion;
        bool reachesGdal;
    } cases[] = {
        {"full path of 4095 characters", absolute(4095, L'a'), NameConversion::Ansi, true},
        {"full path of 4096 characters", absolute(4096, L'a'), NameConversion::Ansi, false},
        {"relative name, full path of 4095", relative(4095), NameConversion::Locale, true},
        {"relative name, full path of 4096", relative(4096), NameConversion::Locale, false},
        // U+00E9 takes two bytes: 1 + 1 + 2 * 2043 + 7 = 4095 bytes; 1 + 2 * 2044 + 7 = 4096
        // (Windows: 3 + 1 + 2 * 2042 + 7 = 4095; 3 + 2 + 2 * 2042 + 7 = 4096).
        {"narrow form of 4095 bytes",
         root + std::wstring(1, L'a') +
             std::wstring(root.size() == 1 ? 2043 : 2042, L'\u00e9') + suffix,
         NameConversion::Ansi, true},
        {"narrow form of 4096 bytes",
         root + std::wstring(root.size() == 1 ? 0 : 2, L'a') +
             std::wstring(root.size() == 1 ? 2044 : 2042, L'\u00e9') + suffix,
         NameConversion::Ansi, false},
        {"name ending in '/'", Wide(images.path()) + L"/", NameConversion::Ansi, false},
        {"empty name", L"", NameConversion::Ansi, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const int opensBefore = log.opens;
        EXPECT_FALSE(Open(c.name, c.conversion));
        EXPECT_EQ(log.opens, opensBefore + (c.reachesGdal ? 1 : 0));
        EXPECT_EQ(vlmtest::CurrentPath(), home_);
    }
    EXPECT_EQ(OpenRasterDataset(nullptr, NameConversion::Ansi), nullptr);
    EXPECT_EQ(vlmtest::CurrentPath(), home_);
}

// "карта.vlmrec": characters above U+00FF.
TEST_F(OpenRasterDatasetTest, ConvertsNamesByTheCallersChoice) {
    VLM_POSIX_ONLY("the ANSI conversion is UTF-8 there; on Windows the code page decides "
                   "(ConvertsNamesThroughTheCodePageAndHandsGdalUtf8)");
    const std::string utf8Name = "\xD0\xBA\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0.vlmrec";
    const std::string path = images.File(utf8Name);
    vlmtest::WriteRecordingFile(path, vlmtest::Bands({GCI_GrayIndex}));
    const auto& log = vlmtest::ScopedRecordingDriver::Log();
    vlmtest::ScopedCtypeLocale locale("C");
    ASSERT_TRUE(locale.Ok());

    // The default locale has no form for the name: nothing reaches GDAL.
    const int opensBefore = log.opens;
    EXPECT_FALSE(Open(Wide(path), NameConversion::Locale));
    EXPECT_EQ(log.opens, opensBefore);
    EXPECT_EQ(vlmtest::CurrentPath(), home_);

    // UTF-8 finds the file.
    auto dataset = Open(Wide(path), NameConversion::Ansi);
    ASSERT_TRUE(dataset);
    EXPECT_EQ(log.openedName, path);

    // A character UTF-8 cannot encode reaches GDAL as '?'.
    std::wstring withSurrogate = Wide(images.File("a"));
    withSurrogate.push_back(static_cast<wchar_t>(0xD800));
    withSurrogate += L"b.vlmrec";
    EXPECT_FALSE(Open(withSurrogate, NameConversion::Ansi));
    EXPECT_EQ(log.openedName, images.File("a?b.vlmrec"));
    EXPECT_EQ(vlmtest::CurrentPath(), home_);
}

#ifdef _WIN32
// GDAL takes names in UTF-8 on Windows. The ANSI conversion keeps what the
// code page holds (best-fit or '?' for the rest), the locale conversion what
// the C runtime's locale holds ("C": up to U+00FF), and either hands GDAL the
// result in UTF-8, so an accented name opens through both.
TEST_F(OpenRasterDatasetTest, ConvertsNamesThroughTheCodePageAndHandsGdalUtf8) {
    auto heldByCodePage = [](const wchar_t* text) {
        BOOL usedDefault = FALSE;
        char out[16];
        return WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, -1, out, sizeof out,
                                   nullptr, &usedDefault) > 0 &&
               !usedDefault;
    };
    if (!heldByCodePage(L"\u00e9")) GTEST_SKIP() << "the ANSI code page lacks U+00E9";
    const auto& log = vlmtest::ScopedRecordingDriver::Log();
    vlmtest::ScopedCtypeLocale locale("C");
    ASSERT_TRUE(locale.Ok());
    // "carté.vlmrec"
    const std::string accented = images.File("cart\xC3\xA9.vlmrec");
    vlmtest::WriteRecordingFile(accented, vlmtest::Bands({GCI_GrayIndex}));
    for (NameConversion conversion : {NameConversion::Ansi, NameConversion::Locale}) {
        auto dataset = Open(Wide(accented), conversion);
        ASSERT_TRUE(dataset);
        EXPECT_EQ(log.openedName, accented) << "UTF-8 reaches GDAL";
        EXPECT_EQ(vlmtest::CurrentPath(), home_);
    }
    // "карта.vlmrec": beyond the C locale, and beyond a code page without Cyrillic.
    const std::string cyrillic = images.File("\xD0\xBA\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0.vlmrec");
    vlmtest::WriteRecordingFile(cyrillic, vlmtest::Bands({GCI_GrayIndex}));
    const int opensBefore = log.opens;
    EXPECT_FALSE(Open(Wide(cyrillic), NameConversion::Locale));
    EXPECT_EQ(log.opens, opensBefore) << "nothing reaches GDAL";
    auto ansi = Open(Wide(cyrillic), NameConversion::Ansi);
    EXPECT_EQ(static_cast<bool>(ansi), heldByCodePage(L"\u043a\u0430\u0440\u0442\u0430"));
    EXPECT_EQ(vlmtest::CurrentPath(), home_);
}
#endif

// When the current directory cannot be saved it is not changed at all: an
// absolute name opens where it is, and the process stays where it was.
TEST_F(OpenRasterDatasetTest, LeavesACurrentDirectoryItCannotSaveAlone) {
    VLM_POSIX_ONLY("needs a folder name that is not UTF-8; Windows names are UTF-16");
    const std::string odd = home_ + "/\xFF";  // not UTF-8
    ASSERT_TRUE(std::filesystem::create_directory(odd.c_str()));
    ASSERT_TRUE(vlmtest::ChangeFolder(odd.c_str()));
    const std::string path = images.File("sheet.vlmrec");
    vlmtest::WriteRecordingFile(path, vlmtest::Bands({GCI_GrayIndex}));

    auto dataset = Open(Wide(path), NameConversion::Ansi);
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
