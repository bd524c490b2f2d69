// Start-up and filters inside the test process: building the dynamic filter,
// the filter file reader, the CSV hook and the driver search path.
#include <cpl_conv.h>
#include <cpl_csv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_spatialref.h>
#include <ogr_srs_api.h>
#include <gtest/gtest.h>
#include <limits.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "host/RasterStartup.h"
#include "support/TestSupport.h"

namespace {

using vlm::detail::AppendFilterPair;

struct Driver {
    const char* extension;
    const char* longName;
};

// The capacity counts characters without the terminator, for which BuildWith adds one position.
struct PairCase {
    const char* name;
    std::vector<Driver> drivers;
    size_t capacity;
    std::wstring expected;
};

std::wstring BuildWith(const std::vector<Driver>& drivers, size_t capacity) {
    std::vector<wchar_t> out(capacity + 1, L'#');
    // These three carry the state from one pair to the next: where to write, how much room is
    // left, and whether a comma must come first. They are set up once, before the loop.
    size_t length = 0;
    size_t remaining = capacity;
    bool first = true;
    out[0] = L'\0';
    for (const Driver& d : drivers)
        AppendFilterPair(out.data(), length, remaining, first, d.extension, d.longName);
    // The text must be terminated at length however the pairs were cut, including the case with no
    // room, where length stays 0.
    EXPECT_EQ(out[length], L'\0');
    return std::wstring(out.data());
}

TEST(RasterStartup, AppendFilterPairTable) {
    // In the cut case ".tif,GeoTIFF" takes 12 of the 16 characters, and the remaining 4 hold
    // ",.im". A comma inside a name becomes a backtick because commas separate the fields. The
    // byte E9 must become U+00E9, which a signed char would turn into a negative value.
    const std::vector<PairCase> cases = {
        {"two drivers in order",
         {{"tif", "GeoTIFF"}, {"img", "Imagine Images (.img)"}},
         32768,
         L".tif,GeoTIFF,.img,Imagine Images (.img)"},
        {"comma in a long name", {{"foo", "Foo, Bar"}}, 32768, L".foo,Foo` Bar"},
        {"comma in an extension", {{"a,b", "X"}}, 32768, L".a`b,X"},
        {"empty extension", {{"", "Raw"}}, 32768, L".,Raw"},
        {"bytes widened unsigned", {{"x", "caf\xE9"}}, 32768, L".x,caf\u00E9"},
        {"cut inside the second pair",
         {{"tif", "GeoTIFF"}, {"img", "Imagine"}},
         16,
         L".tif,GeoTIFF,.im"},
        {"no room at all", {{"tif", "GeoTIFF"}}, 0, L""},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BuildWith(c.drivers, c.capacity), c.expected);
    }
}

// The dynamic filter computed here straight from GDAL's driver list.
std::wstring ExpectedDynamicFilter() {
    auto quoted = [](const char* text) {
        std::wstring out;
        for (const char* p = text; *p != '\0'; ++p)
            out.push_back(*p == ',' ? L'`' : static_cast<wchar_t>(static_cast<unsigned char>(*p)));
        return out;
    };
    std::wstring out;
    for (int i = 0; i < GDALGetDriverCount(); ++i) {
        // The metadata and the strings found in it belong to GDAL, so nothing is freed here.
        char** md = GDALGetMetadata(GDALGetDriver(i), nullptr);
        const char* longName = CSLFetchNameValue(md, "DMD_LONGNAME");
        const char* extension = CSLFetchNameValue(md, "DMD_EXTENSION");
        // A driver without a long name or without an extension is left out entirely, so names and
        // extensions always come in pairs. An extension that is present but empty still counts.
        if (longName == nullptr || extension == nullptr) continue;
        if (!out.empty()) out += L",";
        out += L"." + quoted(extension) + L"," + quoted(longName);
    }
    // Cutting the finished text gives the same result as filling a bounded buffer pair by pair,
    // because the limit can fall anywhere inside a pair.
    return out.substr(0, vlm::detail::kDynamicFilterCapacity);
}

class StartedLibrary : public ::testing::Test {
protected:
    // Runs once for the suite, not before each test. The drivers must be registered before
    // ExpectedDynamicFilter reads GDAL's list, and a test that stops the library has to start it
    // again for those that follow.
    static void SetUpTestSuite() { vlm::StartRasterLibrary(); }
};

TEST_F(StartedLibrary, DynamicFilterListsEveryDriverWithNameAndExtension) {
    const std::wstring expected = ExpectedDynamicFilter();
    ASSERT_FALSE(expected.empty());
    // Ten positions more than the text needs. They start as '#', so the loop below shows that
    // everything after the text is overwritten with zeros, not just the first position.
    std::vector<wchar_t> buffer(expected.size() + 10, L'#');
    bool flag = false;
    vlm::GetDynamicFilter(buffer.data(), buffer.size(), &flag);
    EXPECT_TRUE(flag);
    EXPECT_EQ(std::wstring(buffer.data()), expected);
    for (size_t i = expected.size(); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], L'\0') << i;
    EXPECT_NE(expected.find(L".tif,GeoTIFF"), std::wstring::npos);
}

TEST_F(StartedLibrary, GetDynamicFilterCountsNullBufferAndZero) {
    const std::wstring full = ExpectedDynamicFilter();
    struct Case {
        const char* name;
        bool nullBuffer;
        size_t count;
        std::wstring expected;  // what the first count positions hold
    };
    const std::vector<Case> cases = {
        {"count 5: four characters and a terminator", false, 5, full.substr(0, 4)},
        {"count 1: only a terminator", false, 1, L""},
        {"count 0: nothing written", false, 0, L""},
        {"null buffer: only the flag", true, 5, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<wchar_t> buffer(8, L'#');
        bool flag = false;
        vlm::GetDynamicFilter(c.nullBuffer ? nullptr : buffer.data(), c.count, &flag);
        EXPECT_TRUE(flag);
        // In these two cases the buffer keeps its eight '#' and has no terminator, so it is
        // compared by its whole range and not read as a string.
        if (c.nullBuffer || c.count == 0) {
            EXPECT_EQ(std::wstring(buffer.begin(), buffer.end()), std::wstring(8, L'#'));
            continue;
        }
        EXPECT_EQ(std::wstring(buffer.data()), c.expected);
        EXPECT_EQ(buffer[c.count - 1], L'\0');
        // With a count of 5 the terminator is at index 4 and index 5 must still be '#': the call
        // keeps within the count it was given.
        EXPECT_EQ(buffer[c.count], L'#');
    }
    vlm::GetDynamicFilter(nullptr, 0, nullptr);  // nothing to write anywhere
}

TEST_F(StartedLibrary, SilentHandlerAndCsvHookAreInstalled) {
    // The setter returns the handler it replaces, which is how the installed one is read here. It
    // is put back right after the comparison.
    const CPLErrorHandler installed = CPLSetErrorHandler(CPLQuietErrorHandler);
    EXPECT_EQ(installed, &vlm::detail::SilentErrorHandler);
    CPLSetErrorHandler(installed);
    const std::string separator = vlmtest::kSeparator;
    EXPECT_EQ(std::string(CSVFilename("gcs.csv")),
              vlm::detail::ModuleFolder() + separator + "epsg_csv" + separator + "gcs.csv");
}

namespace {
// GDAL's handler is a plain function, so it reaches the test's vector through this pointer. While
// the pointer is null, messages are dropped.
std::vector<std::string>* hostMessages = nullptr;
void CPL_STDCALL RecordingHandler(CPLErr, CPLErrorNum, const char* message) {
    if (hostMessages != nullptr) hostMessages->push_back(message);
}
}  // namespace

// GDAL may outlive the library in the host's process: stopping gives GDAL
// back the handler it had before the start-up, and its own CSV lookup, so
// that it never calls into an unloaded library.
TEST_F(StartedLibrary, StoppingGivesGdalBackItsHandlerAndCsvLookup) {
    std::vector<std::string> messages;
    hostMessages = &messages;
    const std::string ours = CSVFilename("gcs.csv");
    // The suite's set-up has already started the library, so it is stopped first. Only then can
    // RecordingHandler take the place of a handler the host had before the start-up.
    vlm::StopRasterLibrary();
    const CPLErrorHandler before = CPLSetErrorHandler(RecordingHandler);
    vlm::StartRasterLibrary();
    // If the second start saved the handler it finds, it would save the library's own silent one,
    // and the stop would give GDAL that instead of RecordingHandler.
    vlm::StartRasterLibrary();  // a second handshake keeps what came before the first
    CPLError(CE_Warning, CPLE_AppDefined, "while started");
    // A single stop undoes both starts. The warning sent before it is swallowed by the silent
    // handler, so only the one sent after it is recorded.
    vlm::StopRasterLibrary();
    CPLError(CE_Warning, CPLE_AppDefined, "after stopping");
    EXPECT_EQ(messages, std::vector<std::string>{"after stopping"});
    EXPECT_NE(std::string(CSVFilename("gcs.csv")), ours);
    // A handler the host set after the start-up stays the host's.
    vlm::StartRasterLibrary();
    CPLSetErrorHandler(CPLQuietErrorHandler);
    vlm::StopRasterLibrary();
    // Does two things at once: it checks that the host's later handler was left in place, and it
    // puts back the handler from before this test.
    EXPECT_EQ(CPLSetErrorHandler(before), &CPLQuietErrorHandler);
    // Cleared before messages goes out of scope, so the handler can't write to a destroyed vector.
    hostMessages = nullptr;
    // Leaves the library started, as the other tests of this suite expect to find it.
    vlm::StartRasterLibrary();
}

TEST_F(StartedLibrary, DriverPathOfTheThreadIsRestored) {
    // The start-up in the suite's set-up must not have left its own search path behind on this
    // thread; both later checks build on that.
    EXPECT_EQ(CPLGetThreadLocalConfigOption("GDAL_DRIVER_PATH", nullptr), nullptr);
    CPLSetThreadLocalConfigOption("GDAL_DRIVER_PATH", "/nonexistent-vlm-plugins");
    vlm::StartRasterLibrary();
    EXPECT_STREQ(CPLGetThreadLocalConfigOption("GDAL_DRIVER_PATH", nullptr),
                 "/nonexistent-vlm-plugins");
    CPLSetThreadLocalConfigOption("GDAL_DRIVER_PATH", nullptr);
    vlm::StartRasterLibrary();  // a further start-up is harmless
    EXPECT_EQ(CPLGetThreadLocalConfigOption("GDAL_DRIVER_PATH", nullptr), nullptr);
}

using vlmtest::ExecutableFolder;

TEST(RasterStartup, ModuleFolderAndCsvHook) {
    // The library code is linked into the test program here.
    const std::string folder = ExecutableFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(vlm::detail::ModuleFolder(), folder);
    const std::string separator = vlmtest::kSeparator;
    const std::string csv = separator + "epsg_csv" + separator;
    EXPECT_EQ(std::string(vlm::detail::CsvFileNameHook("pcs.csv")), folder + csv + "pcs.csv");
    EXPECT_EQ(folder.back(), separator[0]);
    // Longer than the usual fixed path buffers, so a result cut to such a size would fail the
    // comparison.
    const std::string longName(3000, 'n');
    EXPECT_EQ(std::string(vlm::detail::CsvFileNameHook(longName.c_str())),
              folder + csv + longName);
}

// GDAL's and PROJ's data shipped in share/gdal and share/proj beside the
// library are what GDAL and PROJ use, from any current folder. (The library
// is linked into this program; scripts/windows/test.sh ships the data beside
// it, as a package does.)
TEST(RasterStartup, DataBesideTheLibraryIsUsedFromAnyFolder) {
    namespace fs = std::filesystem;
    const std::string folder = vlm::detail::ModuleFolder();
    const std::string separator = vlmtest::kSeparator;
    const std::string gdalData = folder + "share" + separator + "gdal";
    const std::string projData = folder + "share" + separator + "proj";
    // One known file stands for each data folder, and both must be there: with only one of the two
    // the data counts as not shipped.
    const bool shipped = fs::exists(fs::u8path(projData + separator + "proj.db")) &&
                         fs::exists(fs::u8path(gdalData + separator + "gdalvrt.xsd"));
#ifdef _WIN32
    ASSERT_TRUE(shipped) << "GDAL's and PROJ's data beside the test program";
#endif
    // The Windows run has already failed above when the data is missing. Elsewhere the data is
    // optional, so the test is skipped.
    if (!shipped) GTEST_SKIP() << "no data shipped beside this program: GDAL's own is used";
    const std::string saved = vlmtest::CurrentFolder();
    vlmtest::TempDir elsewhere;
    // The current folder is now an empty one, so data named by a relative path would not be found
    // from here.
    ASSERT_TRUE(vlmtest::ChangeFolder(elsewhere.path()));
    vlm::StartRasterLibrary();
    EXPECT_EQ(std::string(CPLGetConfigOption("GDAL_DATA", "")), gdalData);
    char** paths = OSRGetPROJSearchPaths();
    // An empty list would make the access to paths[0] invalid, so the test stops here in that
    // case. The list is the caller's and is released with CSLDestroy.
    ASSERT_GT(CSLCount(paths), 0);
    EXPECT_EQ(std::string(paths[0]), projData);
    CSLDestroy(paths);
    OGRSpatialReference utm;
    EXPECT_EQ(utm.importFromEPSG(32611), OGRERR_NONE) << "proj.db is found";
    // The old folder is current again before elsewhere is destroyed; Windows doesn't remove a
    // folder that is some process's current one.
    EXPECT_TRUE(vlmtest::ChangeFolder(saved));
}

// gdal_VlmProbe, a plug-in driver the build puts beside the test program
// (which holds the library's code), is registered by the start-up.
TEST(RasterStartup, LoadsPlugInDriversBesideTheLibrary) {
    vlm::StartRasterLibrary();
    EXPECT_NE(GDALGetDriverByName("VlmProbePlugin"), nullptr);
}

TEST(RasterStartup, DriverSearchPathTable) {
    // May be empty, in which case the first row expects the folder alone, without a separator
    // after it.
    const std::string defaults = vlm::detail::kDefaultPluginFolders;
    const std::string list = vlmtest::kSearchListSeparator;
    struct Case {
        const char* folder;
        const char* current;
        std::string expected;
    };
    // The library's folder goes in front of what is configured. Null means not configured and
    // brings in the defaults, while an empty string means no other folders. "DISABLE" is kept as
    // it is, since a folder in front would take away its meaning to GDAL. Without a library folder
    // the current value stands alone, and null then gives an empty path.
    const std::vector<Case> cases = {
        {"/opt/viewer/", nullptr, defaults.empty() ? "/opt/viewer/" : "/opt/viewer/" + list + defaults},
        {"/opt/viewer/", "/opt/plugins", "/opt/viewer/" + list + "/opt/plugins"},
        {"/opt/viewer/", "", "/opt/viewer/"},
        {"/opt/viewer/", "DISABLE", "DISABLE"},
        {"", nullptr, ""},
        {"", "/opt/plugins", "/opt/plugins"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " | " + (c.current ? c.current : "(null)"));
        EXPECT_EQ(vlm::detail::DriverSearchPath(c.folder, c.current), c.expected);
    }
}

TEST(RasterStartup, DefaultPluginFoldersExistInThisBuild) {
    VLM_POSIX_ONLY("GDAL's own plug-in folder is a path of the build machine; on Windows "
                   "plug-ins are looked up beside the DLL only");
    char** folders =
        CSLTokenizeStringComplex(vlm::detail::kDefaultPluginFolders, ":", FALSE, FALSE);
    // An empty list would let the loop below pass without checking a single folder.
    ASSERT_GT(CSLCount(folders), 0);
    for (char** f = folders; *f != nullptr; ++f)
        EXPECT_TRUE(std::filesystem::is_directory(*f)) << *f;
    CSLDestroy(folders);
}

TEST(RasterStartup, BuiltInListIsTheSixteenPairs) {
    const std::vector<std::pair<std::wstring, std::wstring>> pairs = {
        {L".jpg", L"JPEG"},
        {L".ecw", L"ECW"},
        {L".jp2;.j2k;.j2c;.jpc;.jpx;.jpf", L"JPEG2000"},
        {L".ers", L"ER Mapper Raster Dataset"},
        {L".alg", L"ER Mapper Algorithm"},
        {L".hdr", L"ESRI BIL and GeoSPOT"},
        {L".dat", L"RESTEC/NASDA CEOS"},
        {L".doq", L"USGS Digital Ortho Quad"},
        {L".fst", L"Landsat 7 FastL7A"},
        {L".ntf", L"National Imagery Transmission Format"},
        {L".asc", L"ArcInfo ASCII Grid"},
        {L".img", L"ERDAS Imagine"},
        {L".dem", L"USGS ASCII DEM"},
        {L".ddf", L"USGS SDTS DEM"},
        {L".dt0;.dt1", L"Military Elevation Data"},
        {L".hdf;.met;.l1r;.l1g", L"Aster/Modis/Landsat7/EODIS/Spot Vegetation"},
    };
    std::wstring joined;
    for (const auto& p : pairs) joined += (joined.empty() ? L"" : L",") + p.first + L"," + p.second;
    // The reader tests and the test of the shipped example file count on the same 434 characters,
    // so a change to the list must be carried through to them.
    EXPECT_EQ(joined.size(), 434u);
    EXPECT_EQ(std::wstring(vlm::kBuiltInFilter), joined);
}

TEST(RasterStartup, FilterFileNameTable) {
    // Only a dot in the last part of the path begins an extension: the one in "v1.2" is left
    // alone, and a name that starts with a dot, such as ".plugin", gets ".inf" appended. A path
    // without a file name gives an empty result.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/viewer/VlmGDAL.so", "/opt/viewer/VlmGDAL.inf"},
        {"VlmGDAL.dll", "VlmGDAL.inf"},
        {"/opt/v1.2/VlmGDAL", "/opt/v1.2/VlmGDAL.inf"},
        {"/opt/viewer/.plugin", "/opt/viewer/.plugin.inf"},
        {"/opt/viewer/", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vlm::detail::FilterFileNameFor(c.first), c.second) << c.first;
}

// UTF-16LE bytes of code units.
std::string Utf16Le(const std::vector<uint16_t>& units) {
    std::string bytes;
    for (uint16_t u : units) {
        // The low byte goes first: 0x011A becomes 1A 01. Going byte by byte keeps this independent
        // of the machine's own byte order.
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    return bytes;
}

// Copies one unit per character, which is right for ASCII but would cut a wider character on
// systems with a 32-bit wchar_t. Other characters are therefore given as numbers in the table.
std::vector<uint16_t> Units(const std::wstring& ascii) {
    return std::vector<uint16_t>(ascii.begin(), ascii.end());
}

const std::string kBom = "\xFF\xFE";

TEST(RasterStartup, ReadFilterFileTable) {
    struct Case {
        const char* name;
        bool create;
        std::string bytes;
        int32_t size;
        bool used;
        std::wstring expected;  // buffer text when used
    };
    // The unit 0x0A0D is stored as 0D 0A, which a text-mode read on Windows would shorten. The
    // pair D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. Where wchar_t has 16 bits the
    // expected literal itself consists of that pair, so one row serves both platforms.
    const std::vector<Case> cases = {
        {"byte-order mark and text", true, kBom + Utf16Le(Units(L".tif,TIFF")), 16, true,
         L".tif,TIFF"},
        {"without byte-order mark", true, Utf16Le(Units(L".tif,TIFF")), 16, false, L""},
        {"longer than the buffer", true, kBom + Utf16Le(Units(L".tif,TIFF")), 5, true, L".tif"},
        {"U+011A does not end the data", true, kBom + Utf16Le({'a', 0x011A, 'b'}), 16, true,
         L"a\u011Ab"},
        {"CR LF bytes are kept", true, kBom + Utf16Le({'a', 0x0A0D, 0x0D0A, 'b'}), 16, true,
         L"a\u0A0D\u0D0Ab"},
        {"CR LF characters are kept", true, kBom + Utf16Le({'a', 0x0D, 0x0A, 'b'}), 16, true,
         L"a\r\nb"},
        {"surrogate pair combined", true, kBom + Utf16Le({'x', 0xD83D, 0xDE00, 'y'}), 16, true,
         L"x\U0001F600y"},
        {"odd trailing byte dropped", true, kBom + Utf16Le(Units(L"ab")) + "A", 16, true, L"ab"},
        {"nothing after the mark", true, kBom, 16, true, L""},
        {"size 1 takes no character", true, kBom + Utf16Le(Units(L"ab")), 1, true, L""},
        {"one byte only", true, "\xFF", 16, false, L""},
        {"reversed mark", true, "\xFE\xFF" + Utf16Le(Units(L"ab")), 16, false, L""},
        {"missing file", false, "", 16, false, L""},
        {"size 0 writes nothing", true, kBom + Utf16Le(Units(L"ab")), 0, false, L""},
    };
    vlmtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("filter.inf");
        // All cases use the same file name, so the file of the case before must go, or "missing
        // file" would find it.
        std::filesystem::remove(path);
        if (c.create) std::ofstream(path, std::ios::binary) << c.bytes;
        std::vector<wchar_t> buffer(20, L'#');
        EXPECT_EQ(vlm::detail::ReadFilterFile(path, buffer.data(), c.size), c.used);
        if (c.used) {
            EXPECT_EQ(std::wstring(buffer.data()), c.expected);
            // Just one terminator follows the text: with the 9 characters of ".tif,TIFF" index 9
            // is zero and index 10 is still '#'. Unlike GetDynamicFilter, the reader doesn't fill
            // up the buffer.
            EXPECT_EQ(buffer[c.expected.size() + 1], L'#');
        } else {
            // A file that isn't used leaves the buffer exactly as it was, so the caller can still
            // put other text in it.
            EXPECT_EQ(std::wstring(buffer.begin(), buffer.end()), std::wstring(20, L'#'));
        }
    }
}

TEST(RasterStartup, ReadFilterFileLargeFileAndBuffer) {
    vlmtest::TempDir dir;
    const std::string path = dir.File("big.inf");
    std::vector<uint16_t> units(200000);
    // The letters repeat every 26 units, so a lost or doubled piece of the file would shift the
    // ones after it unless its length were a multiple of 26.
    for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<uint16_t>('a' + i % 26);
    std::ofstream(path, std::ios::binary) << kBom << Utf16Le(units);
    std::vector<wchar_t> buffer(150001, L'#');
    // Both the file and the buffer are large, and the file has more than fits: of its 200000
    // characters 150000 are taken, and the last position is kept for the terminator.
    ASSERT_TRUE(vlm::detail::ReadFilterFile(path, buffer.data(), 150001));
    // The last character taken is number 149999, and 149999 % 26 is 5, so it must be 'f'.
    EXPECT_EQ(buffer[149999], static_cast<wchar_t>('a' + 149999 % 26));
    EXPECT_EQ(buffer[150000], L'\0');
    EXPECT_EQ(wcslen(buffer.data()), 150000u);
}

}  // namespace
