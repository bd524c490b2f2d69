// Bad input from the host, through the plug-in's exports as a host calls
// them (loaded with dlopen): display sizes and clips that are not numbers,
// infinite, negative, zero or enormous; names that are empty, too long, end
// in '/' or hold characters without a narrow form; images whose stride x
// height needs more than 32 bits; truncated and corrupt files. Each call
// gets its export's failure result (null, false, untouched or zeroed
// outputs) or, where the input is merely extreme, the bitmap the library's
// arithmetic promises; the process survives all of them.
#include <gtest/gtest.h>

#include <cpl_string.h>
#include <gdal.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "VlmGDAL.h"
#include "reliability/ReliabilityHelpers.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// ---- the plug-in --------------------------------------------------------------

// Loaded once and never unloaded: its start-up hands GDAL an error handler
// and a CSV hook inside its code.
struct Plugin {
    void* handle = nullptr;
    decltype(&InitExtDll) initExtDll = nullptr;
    void (*closeExtDll)() = nullptr;
    decltype(&DoInitBitmap) doInitBitmap = nullptr;
    decltype(&FreeBitmap) freeBitmap = nullptr;
    decltype(&GetImageSize) getImageSize = nullptr;
    decltype(&GetBmp) getBmp = nullptr;
    decltype(&GetFullBitmap) getFullBitmap = nullptr;
    decltype(&ExtractImageRect) extractImageRect = nullptr;
    decltype(&ReleaseResources) releaseResources = nullptr;
    decltype(&IsGetPosAvailable) isGetPosAvailable = nullptr;
    decltype(&GetPos) getPos = nullptr;
    decltype(&GetProxyState) getProxyState = nullptr;
    decltype(&DescribeBitmap) describeBitmap = nullptr;
    decltype(&DeleteBitmap) deleteBitmap = nullptr;

    Plugin() {
        handle = vlmtest::OpenLibrary(VLM_PLUGIN_PATH);
        if (handle == nullptr) return;
        Get(initExtDll, "InitExtDll");
        Get(closeExtDll, vlmtest::kCloseExtDllSymbol);
        Get(doInitBitmap, "DoInitBitmap");
        Get(freeBitmap, "FreeBitmap");
        Get(getImageSize, "GetImageSize");
        Get(getBmp, "GetBmp");
        Get(getFullBitmap, "GetFullBitmap");
        Get(extractImageRect, "ExtractImageRect");
        Get(releaseResources, "ReleaseResources");
        Get(isGetPosAvailable, "IsGetPosAvailable");
        Get(getPos, "GetPos");
        Get(getProxyState, "GetProxyState");
        Get(describeBitmap, "DescribeBitmap");
        Get(deleteBitmap, "DeleteBitmap");
    }
    template <typename Function>
    void Get(Function& function, const char* name) {
        function = reinterpret_cast<Function>(vlmtest::LibrarySymbol(handle, name));
        if (function == nullptr) complete = false;
    }
    bool complete = true;
};

const Plugin& ThePlugin() {
    static const Plugin* plugin = new Plugin();
    return *plugin;
}

// ---- the files ----------------------------------------------------------------

constexpr int kWidth = 200;
constexpr int kHeight = 100;
// Never 0, so that a failed read (which leaves zeros) is told from a good one.
uint8_t Sample(int band, int x, int y) { return static_cast<uint8_t>(1 + (x + 2 * y + 40 * band) % 250); }

// An RGB GeoTIFF in strips of 10 rows, uncompressed; GDAL writes its
// directory first, so the first half of the file holds the directory and
// the first strips whole.
bool WriteStripTiff(const std::string& path, int width, int height, bool sparse) {
    vlmtest::EnsureGdal();
    char** options = CSLSetNameValue(nullptr, "BLOCKYSIZE", sparse ? "16" : "10");
    options = CSLSetNameValue(options, "PHOTOMETRIC", "RGB");
    if (sparse) {
        options = CSLSetNameValue(options, "SPARSE_OK", "TRUE");
        options = CSLSetNameValue(options, "BIGTIFF", "YES");
    }
    GDALDatasetH ds =
        GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), width, height, 3, GDT_Byte, options);
    CSLDestroy(options);
    if (ds == nullptr) return false;
    bool ok = true;
    if (!sparse) {
        std::vector<uint8_t> row(static_cast<size_t>(width));
        for (int b = 0; b < 3 && ok; ++b) {
            GDALRasterBandH band = GDALGetRasterBand(ds, b + 1);
            for (int y = 0; y < height && ok; ++y) {
                for (int x = 0; x < width; ++x) row[static_cast<size_t>(x)] = Sample(b, x, y);
                ok = GDALRasterIO(band, GF_Write, 0, y, width, 1, row.data(), width, 1, GDT_Byte,
                                  0, 0) == CE_None;
            }
        }
    }
    GDALClose(ds);
    return ok;
}

bool WritePng(const std::string& from, const std::string& path) {
    GDALDatasetH source = GDALOpen(from.c_str(), GA_ReadOnly);
    if (source == nullptr) return false;
    GDALDatasetH png = GDALCreateCopy(GDALGetDriverByName("PNG"), path.c_str(), source, FALSE,
                                      nullptr, nullptr, nullptr);
    GDALClose(source);
    if (png == nullptr) return false;
    GDALClose(png);
    return true;
}

std::vector<char> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A copy of a PNG with the CRC of its first `chunk` chunk wrong.
bool SpoilPngCrc(const std::string& from, const std::string& path, const char* chunk) {
    std::vector<char> bytes = ReadBytes(from);
    const std::string text(bytes.begin(), bytes.end());
    const size_t type = text.find(chunk);
    if (type == std::string::npos || type < 4) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t length = (size_t{b[type - 4]} << 24) | (size_t{b[type - 3]} << 16) |
                          (size_t{b[type - 2]} << 8) | b[type - 1];
    const size_t crc = type + 4 + length;
    if (crc >= bytes.size()) return false;
    bytes[crc] = static_cast<char>(bytes[crc] ^ 0xFF);
    WriteBytes(path, bytes);
    return true;
}

enum class File {
    Good,             // 200 x 100 RGB
    Missing,
    Empty,            // zero bytes
    TiffHeaderOnly,   // the first 8 bytes of the good file
    TiffHalf,         // the first half: the directory and strips 0 to 3 whole
    PngBadHeaderCrc,  // IHDR's CRC wrong
    PngBadDataCrc,    // IDAT's CRC wrong: every row decodes, the chunk then fails
    TallSparse,       // 1,500 x 1,000,000 RGB, nothing written: 4.5 GB unpacked
    HugeVrt,          // 2,147,483,647 x 2,147,483,647 gray, no sources
};

enum class Name {
    AsMade,
    Empty,
    Long,           // 5,000 characters: slashes, then the good file's path
    TrailingSlash,  // the good file's path and '/'
    Folder,         // the folder of the good file, with its '/'
    LoneSurrogate,  // U+D800 inside the name
    BeyondUnicode,  // U+110000 inside the name
};

// ---- what the host expects ----------------------------------------------------

enum class Pixels { Any, Exact, Zero };

struct Outcome {
    bool bitmap = false;  // a non-null bitmap object
    uint32_t width = 0;
    uint32_t height = 0;
    Pixels pixels = Pixels::Any;
};
constexpr Outcome kNull{};
constexpr Outcome Bitmap(uint32_t w, uint32_t h, Pixels p = Pixels::Any) { return {true, w, h, p}; }

// The bitmap side the read scale gives for a display side `seen` over an
// image side `side`, for a region side `region`: the scale is the display
// side (at least 64) over the image side in single precision, never above 1.
uint32_t ScaledSide(float seen, uint32_t side, uint32_t region) {
    const float adjusted = seen < 64.0f ? 64.0f : seen;
    double scale = static_cast<double>(adjusted / static_cast<float>(side));
    if (scale > 1.0) scale = 1.0;
    return static_cast<uint32_t>(std::ceil(region * scale));
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kHuge = 3.0e38f;

struct Case {
    const char* what;
    File file;
    Name name;
    float seen[2];
    float clip[4];
    bool registers;
    bool described;  // GetBmp gives an object
    Outcome full;    // GetFullBitmap
    Outcome part;    // ExtractImageRect
    // Where ExtractImageRect's bitmap lies: placement x, y (full resolution).
    float placementX = 0.0f;
    float placementY = 0.0f;
};

constexpr uint32_t kTallWidth = 1500;
constexpr uint32_t kTallHeight = 1000000;
constexpr uint32_t kVrtSide = 2147483647;

const Outcome kWhole = Bitmap(kWidth, kHeight, Pixels::Exact);

const Case kCases[] = {
    // Display sizes.
    {"plain request", File::Good, Name::AsMade, {800, 600}, {10.4f, 20.6f, 100.2f, 50.0f}, true,
     true, kWhole, Bitmap(102, 51, Pixels::Exact), 9.5f, 20.5f},
    {"display width not a number", File::Good, Name::AsMade, {kNaN, 600}, {0, 0, 10, 10}, true,
     true, kNull, kNull},
    {"display height not a number", File::Good, Name::AsMade, {800, kNaN}, {0, 0, 10, 10}, true,
     true, kNull, kNull},
    {"display size zero", File::Good, Name::AsMade, {0, 500}, {0, 0, 10, 10}, true, true, kNull,
     kNull},
    {"display size negative", File::Good, Name::AsMade, {500, -1}, {0, 0, 10, 10}, true, true,
     kNull, kNull},
    {"display size below 1e-10", File::Good, Name::AsMade, {1e-11f, 500}, {0, 0, 10, 10}, true,
     true, kNull, kNull},
    {"display size subnormal", File::Good, Name::AsMade, {1e-40f, 1e-40f}, {0, 0, 10, 10}, true,
     true, kNull, kNull},
    {"display size minus infinity", File::Good, Name::AsMade, {-kInf, 500}, {0, 0, 10, 10}, true,
     true, kNull, kNull},
    // Seen larger than the image the read scale stays 1: the full resolution.
    {"display size infinite", File::Good, Name::AsMade, {kInf, kInf}, {0, 0, 10, 10}, true, true,
     kWhole, Bitmap(11, 11, Pixels::Exact), -0.5f, -0.5f},
    {"display size enormous", File::Good, Name::AsMade, {kHuge, kHuge}, {0, 0, 10, 10}, true,
     true, kWhole, Bitmap(11, 11, Pixels::Exact), -0.5f, -0.5f},
    {"display size tiny, raised to 64", File::Good, Name::AsMade, {10, 10}, {0, 0, 199, 99},
     true, true, Bitmap(64, 64), Bitmap(64, 64)},
    // Clips, at full resolution.
    {"clip x not a number", File::Good, Name::AsMade, {800, 600}, {kNaN, 0, 10, 10}, true, true,
     kWhole, kNull},
    {"clip height not a number", File::Good, Name::AsMade, {800, 600}, {0, 0, 10, kNaN}, true,
     true, kWhole, kNull},
    {"clip x infinite", File::Good, Name::AsMade, {800, 600}, {kInf, 0, 10, 10}, true, true,
     kWhole, kNull},
    {"clip x minus infinity starts at 0", File::Good, Name::AsMade, {800, 600}, {-kInf, 5, 10, 10},
     true, true, kWhole, Bitmap(11, 11, Pixels::Exact), -0.5f, 4.5f},
    {"clip width infinite reaches the edge", File::Good, Name::AsMade, {800, 600},
     {150, 5, kInf, 10}, true, true, kWhole, Bitmap(50, 11, Pixels::Exact), 149.5f, 4.5f},
    {"clip width minus infinity", File::Good, Name::AsMade, {800, 600}, {10, 5, -kInf, 10}, true,
     true, kWhole, kNull},
    {"clip width negative", File::Good, Name::AsMade, {800, 600}, {10, 5, -5, 10}, true, true,
     kWhole, kNull},
    {"clip of size zero is one pixel", File::Good, Name::AsMade, {800, 600}, {0, 0, 0, 0}, true,
     true, kWhole, Bitmap(1, 1, Pixels::Exact), -0.5f, -0.5f},
    {"clip enormous", File::Good, Name::AsMade, {800, 600}, {kHuge, kHuge, kHuge, kHuge}, true,
     true, kWhole, kNull},
    {"clip right of the image", File::Good, Name::AsMade, {800, 600}, {500, 0, 10, 10}, true, true,
     kWhole, kNull},
    {"clip below the image", File::Good, Name::AsMade, {800, 600}, {0, 100, 10, 10}, true, true,
     kWhole, kNull},
    {"clip left of and above the image", File::Good, Name::AsMade, {800, 600},
     {-1000, -1000, 10, 10}, true, true, kWhole, Bitmap(11, 11, Pixels::Exact), -0.5f, -0.5f},
    // Names.
    {"empty name", File::Good, Name::Empty, {800, 600}, {0, 0, 10, 10}, false, false, kNull, kNull},
    {"name of 5,000 characters", File::Good, Name::Long, {800, 600}, {0, 0, 10, 10}, false, false,
     kNull, kNull},
    {"name ending in '/'", File::Good, Name::TrailingSlash, {800, 600}, {0, 0, 10, 10}, false,
     false, kNull, kNull},
    {"name of a folder", File::Good, Name::Folder, {800, 600}, {0, 0, 10, 10}, false, false, kNull,
     kNull},
    {"name with a lone surrogate", File::Good, Name::LoneSurrogate, {800, 600}, {0, 0, 10, 10},
     false, false, kNull, kNull},
    {"name beyond U+10FFFF", File::Good, Name::BeyondUnicode, {800, 600}, {0, 0, 10, 10}, false,
     false, kNull, kNull},
    // Files.
    {"missing file", File::Missing, Name::AsMade, {800, 600}, {0, 0, 10, 10}, false, false, kNull,
     kNull},
    {"empty file", File::Empty, Name::AsMade, {800, 600}, {0, 0, 10, 10}, false, false, kNull,
     kNull},
    {"TIFF cut after its header", File::TiffHeaderOnly, Name::AsMade, {800, 600}, {0, 0, 10, 10},
     false, false, kNull, kNull},
    // The whole image needs the missing strips: every band's read fails and
    // leaves zeros; the first rows are whole.
    {"TIFF cut in half", File::TiffHalf, Name::AsMade, {800, 600}, {0, 0, 49, 9}, true, true,
     Bitmap(kWidth, kHeight, Pixels::Zero), Bitmap(50, 10, Pixels::Exact), -0.5f, -0.5f},
    {"PNG with a wrong header CRC", File::PngBadHeaderCrc, Name::AsMade, {800, 600},
     {0, 0, 10, 10}, false, false, kNull, kNull},
    {"PNG with a wrong data CRC", File::PngBadDataCrc, Name::AsMade, {800, 600}, {0, 0, 49, 9},
     true, true, Bitmap(kWidth, kHeight, Pixels::Zero), Bitmap(50, 10, Pixels::Exact), -0.5f,
     -0.5f},
    // Stride x height beyond 32 bits: described, read at display scale, but
    // no bitmap of 2^31 bytes or more.
    {"sparse TIFF of 4.5 GB, display scale", File::TallSparse, Name::AsMade, {800, 600},
     {10, 500000, 99, 99}, true, true,
     Bitmap(ScaledSide(800, kTallWidth, kTallWidth), ScaledSide(600, kTallHeight, kTallHeight),
            Pixels::Zero),
     Bitmap(ScaledSide(800, kTallWidth, 100), ScaledSide(600, kTallHeight, 100), Pixels::Zero)},
    {"sparse TIFF of 4.5 GB, full resolution", File::TallSparse, Name::AsMade,
     {kTallWidth, kTallHeight}, {0, 0, kTallWidth, kTallHeight}, true, true, kNull, kNull},
    {"sparse TIFF of 4.5 GB, full-resolution clip", File::TallSparse, Name::AsMade,
     {kTallWidth, kTallHeight}, {10, 500000, 99, 99}, true, true, kNull,
     Bitmap(100, 100, Pixels::Zero), 9.5f, 499999.5f},
    // A row of 2^32 bytes: no object can describe it, nothing that large is read.
    {"VRT of 2^31 - 1 pixels a side", File::HugeVrt, Name::AsMade, {800, 600},
     {0, 0, 4.0e9f, 4.0e9f}, true, false,
     Bitmap(ScaledSide(800, kVrtSide, kVrtSide), ScaledSide(600, kVrtSide, kVrtSide), Pixels::Zero),
     Bitmap(ScaledSide(800, kVrtSide, kVrtSide), ScaledSide(600, kVrtSide, kVrtSide), Pixels::Zero)},
    {"VRT of 2^31 - 1 pixels a side, full resolution", File::HugeVrt, Name::AsMade,
     {kInf, kInf}, {1000, 1000, 4.0e9f, 4.0e9f}, true, false, kNull, kNull},
};

// ---- the runner ---------------------------------------------------------------

class BadInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Plugin& p = ThePlugin();
        ASSERT_NE(p.handle, nullptr);
        ASSERT_TRUE(p.complete);
        ASSERT_EQ(p.initExtDll(VLM_APIVERSION, nullptr), 20071111u);
        good = files.File("good.tif");
        ASSERT_TRUE(WriteStripTiff(good, kWidth, kHeight, false));
    }
    void TearDown() override {
        // Waits for the plug-in's worker; nothing of it may be left.
        ThePlugin().closeExtDll();
        EXPECT_EQ(vlmtest::OpenProxyFiles(tmp.path()), 0u);
        EXPECT_EQ(vlmtest::ProxyFilesIn(tmp.path()), 0u);
    }

    std::string Make(File file) {
        // A name of its own per case: freeing an image whose pyramid job is
        // running leaves its file to the worker for a moment, and Windows
        // refuses to remove an open file.
        const std::string path = files.File("case" + std::to_string(++made));
        switch (file) {
            case File::Good: return good;
            case File::Missing: return files.File("missing.tif");
            case File::Empty: WriteBytes(path, {}); return path;
            case File::TiffHeaderOnly: {
                std::vector<char> bytes = ReadBytes(good);
                bytes.resize(8);
                WriteBytes(path, bytes);
                return path;
            }
            case File::TiffHalf: {
                std::vector<char> bytes = ReadBytes(good);
                bytes.resize(bytes.size() / 2);
                WriteBytes(path, bytes);
                return path;
            }
            case File::PngBadHeaderCrc:
            case File::PngBadDataCrc: {
                const std::string png = files.File("good.png");
                if (!fs::exists(png)) {
                    EXPECT_TRUE(WritePng(good, png));
                }
                EXPECT_TRUE(SpoilPngCrc(png, path, file == File::PngBadHeaderCrc ? "IHDR" : "IDAT"));
                return path;
            }
            case File::TallSparse: {
                const std::string tall = files.File("tall.tif");
                if (!fs::exists(tall)) {
                    EXPECT_TRUE(WriteStripTiff(tall, kTallWidth, kTallHeight, true));
                }
                return tall;
            }
            case File::HugeVrt: {
                std::ofstream(path) << "<VRTDataset rasterXSize=\"2147483647\" "
                                       "rasterYSize=\"2147483647\">\n"
                                       "  <VRTRasterBand dataType=\"Byte\" band=\"1\">"
                                       "<ColorInterp>Gray</ColorInterp></VRTRasterBand>\n"
                                       "</VRTDataset>\n";
                return path;
            }
        }
        return path;
    }

    int made = 0;

    std::wstring NameFor(Name name, const std::string& path) {
        const std::wstring wide = vlmtest::Wide(path);
        switch (name) {
            case Name::AsMade: return wide;
            case Name::Empty: return L"";
            case Name::Long: return std::wstring(5000 - wide.size(), L'/') + wide;
            case Name::TrailingSlash: return wide + L"/";
            case Name::Folder: return vlmtest::Wide(files.path()) + L"/";
            case Name::LoneSurrogate:
                return vlmtest::Wide(files.path()) + L"/good" + wchar_t(0xD800) + L".tif";
            case Name::BeyondUnicode:
                return vlmtest::Wide(files.path()) + L"/good" + wchar_t(0x110000) + L".tif";
        }
        return wide;
    }

    // The pixels of a bitmap the export described, against the expectation.
    void ExpectPixels(const PixelBufferInfo& info, Pixels pixels, uint32_t left, uint32_t top) {
        if (pixels == Pixels::Any) return;
        const uint32_t bytesPerPixel = info.pixelFormat == VLM_PIXELFORMAT_24BPP_RGB ? 3
                                       : info.pixelFormat == VLM_PIXELFORMAT_16BPP_GRAYSCALE ? 2
                                                                                            : 4;
        size_t wrong = 0;
        for (uint32_t y = 0; y < info.height; ++y) {
            const uint8_t* row = info.scan0 + static_cast<size_t>(y) * info.stride;
            for (uint32_t x = 0; x < info.width; ++x) {
                const uint8_t* px = row + static_cast<size_t>(x) * bytesPerPixel;
                if (pixels == Pixels::Zero) {
                    for (uint32_t k = 0; k < bytesPerPixel; ++k) wrong += px[k] != 0;
                } else {
                    const int ix = static_cast<int>(left + x), iy = static_cast<int>(top + y);
                    wrong += px[0] != Sample(2, ix, iy) || px[1] != Sample(1, ix, iy) ||
                             px[2] != Sample(0, ix, iy);
                }
            }
        }
        EXPECT_EQ(wrong, 0u) << (pixels == Pixels::Zero ? "zeros expected" : "image expected");
    }

    void Run(const Case& c) {
        const Plugin& p = ThePlugin();
        const std::string path = Make(c.file);
        const std::wstring name = NameFor(c.name, path);
        const wchar_t* n = name.c_str();

        EXPECT_EQ(p.doInitBitmap(n) != nullptr, c.registers);
        float size[2] = {-1.0f, -1.0f};
        p.getImageSize(n, size);
        if (!c.registers) {
            EXPECT_EQ(size[0], 0.0f);
            EXPECT_EQ(size[1], 0.0f);
        }
        float progress = -1.0f;
        const int32_t state = p.getProxyState(n, &progress);
        if (c.registers) {
            EXPECT_GE(state, 1);
            EXPECT_LE(state, 4);
        } else {
            EXPECT_EQ(state, 0);
        }

        bool flag = !c.described;
        void* described = p.getBmp(n, &flag);
        EXPECT_EQ(described != nullptr, c.described);
        EXPECT_EQ(flag, c.described);
        if (described != nullptr) p.deleteBitmap(described);

        // Whole image: on failure nothing is written.
        float bitmapSize[2] = {-1.0f, -1.0f};
        bool twoColour = true, trailing = true;
        PixelBufferInfo* info = nullptr;
        void* full = p.getFullBitmap(n, nullptr, false, c.seen, bitmapSize, &twoColour, &info,
                                     &trailing);
        EXPECT_EQ(full != nullptr, c.full.bitmap);
        if (full != nullptr) {
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->width, c.full.width);
            EXPECT_EQ(info->height, c.full.height);
            EXPECT_EQ(bitmapSize[0], static_cast<float>(c.full.width));
            EXPECT_EQ(bitmapSize[1], static_cast<float>(c.full.height));
            EXPECT_FALSE(trailing);
            PixelBufferInfo described_{};
            EXPECT_TRUE(p.describeBitmap(full, &described_));
            EXPECT_EQ(described_.scan0, info->scan0);
            ExpectPixels(*info, c.full.pixels, 0, 0);
        } else {
            EXPECT_EQ(bitmapSize[0], -1.0f) << "nothing written on failure";
            EXPECT_EQ(info, nullptr);
            EXPECT_TRUE(twoColour);
        }

        // Region: on failure only the trailing flag is written (once the
        // image is found).
        p.releaseResources(n, true);
        float fullSize[2] = {-1.0f, -1.0f};
        float placement[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
        info = nullptr;
        trailing = true;
        void* part = p.extractImageRect(n, nullptr, false, c.seen, c.clip, fullSize, placement,
                                        &twoColour, &info, &trailing);
        EXPECT_EQ(part != nullptr, c.part.bitmap);
        EXPECT_EQ(trailing, !c.registers) << "written once the image is found";
        if (part != nullptr) {
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->width, c.part.width);
            EXPECT_EQ(info->height, c.part.height);
            if (c.part.pixels == Pixels::Exact) {
                EXPECT_EQ(placement[0], c.placementX);
                EXPECT_EQ(placement[1], c.placementY);
            }
            for (float v : placement) {
                EXPECT_TRUE(std::isfinite(v));
            }
            for (float v : fullSize) {
                EXPECT_TRUE(std::isfinite(v));
            }
            const uint32_t left = c.placementX < 0 ? 0 : static_cast<uint32_t>(c.placementX + 0.5f);
            const uint32_t top = c.placementY < 0 ? 0 : static_cast<uint32_t>(c.placementY + 0.5f);
            ExpectPixels(*info, c.part.pixels, left, top);
        } else {
            EXPECT_EQ(placement[0], -1.0f) << "nothing written on failure";
            EXPECT_EQ(fullSize[0], -1.0f);
            EXPECT_EQ(info, nullptr);
        }

        // Georeferencing: none in these files; a file that does not open
        // reads as the identity.
        EXPECT_FALSE(p.isGetPosAvailable(n));
        double a = 7, b = 7, cc = 7, d = 7, e = 7, f = 7;
        EXPECT_FALSE(p.getPos(n, &a, &b, &cc, &d, &e, &f));
        EXPECT_EQ(a, 1.0);
        EXPECT_EQ(b, 0.0);
        EXPECT_EQ(cc, 0.0);
        EXPECT_EQ(d, 1.0);
        EXPECT_EQ(e, 0.0);
        EXPECT_EQ(f, 0.0);

        EXPECT_EQ(p.freeBitmap(n), c.registers);
        EXPECT_FALSE(p.freeBitmap(n));
        EXPECT_EQ(p.getProxyState(n, &progress), 0);
    }

    vlmtest::TempDir files;
    vlmtest::TempDir tmp;
    vlmtest::ScopedTmpDirValue tmpDir{tmp.path()};
    std::string good;
};

TEST_F(BadInputTest, EachCaseGetsItsFailureResult) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Run(c);
    }
}

// Under a UTF-8 locale glibc's wide-to-multibyte conversion still gives
// characters beyond U+10FFFF a (non-UTF-8) byte form, so a name holding one
// opens whatever file has those bytes for a name. The name must be refused
// like any other that does not convert.
TEST_F(BadInputTest, NamesThatDoNotConvertUnderAUtf8Locale) {
    const std::string previous = std::setlocale(LC_CTYPE, nullptr);
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
    struct Restore {
        std::string locale;
        ~Restore() { std::setlocale(LC_CTYPE, locale.c_str()); }
    } restore{previous};

    // The bytes glibc makes of U+110000 (F4 90 80 80) name a copy of the image.
    fs::copy_file(good, files.File("good\xF4\x90\x80\x80.tif"));
    const Plugin& p = ThePlugin();
    for (const Name name : {Name::LoneSurrogate, Name::BeyondUnicode}) {
        SCOPED_TRACE(name == Name::LoneSurrogate ? "lone surrogate" : "beyond U+10FFFF");
        const std::wstring wide = NameFor(name, good);
        EXPECT_EQ(p.doInitBitmap(wide.c_str()), nullptr);
        bool flag = true;
        EXPECT_EQ(p.getBmp(wide.c_str(), &flag), nullptr);
        EXPECT_FALSE(flag);
        EXPECT_FALSE(p.freeBitmap(wide.c_str()));
    }
}

}  // namespace
