// Test helpers.
#include "support/TestSupport.h"

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "platform/HostSettings.h"

namespace vlmtest {
namespace fs = std::filesystem;

// Gives tests their scratch folders, sample rasters and host settings. The raster helpers work
// through GDAL's C API, call EnsureGdal first and report failure as false, while TempDir's
// constructor, CopySample and ListFolder throw. ScopedSettings installs MapCallback, and both work
// on one file-wide map under settingsMutex. Its scopes must therefore not overlap, as a second one
// would replace the first one's values.
TempDir::TempDir() {
    path_ = MakeUniqueTempFolder("vlmtest-");
    if (path_.empty()) throw std::runtime_error("no temporary folder could be made");
}

TempDir::~TempDir() {
    // A destructor must not throw, so the error-code overload is used; a folder that cannot be
    // removed is left behind without failing the test.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void EnsureGdal() {
    static std::once_flag once;
    // Concurrent callers wait here until the first has finished, so none goes on with drivers half
    // registered.
    std::call_once(once, [] {
        GDALAllRegister();
        CPLSetErrorHandler(CPLQuietErrorHandler);
    });
}

// The lead byte's high bits give the number of continuation bytes, which carry six bits each. E2
// 82 AC starts with cp = 2 and extra = 2, then becomes 0x82 and 0x20AC. The input is expected to
// be well-formed UTF-8.
std::wstring Wide(const std::string& utf8) {
    std::wstring out;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp = c;
        size_t extra = 0;
        if (c >= 0xF0) { cp = c & 0x07; extra = 3; }
        else if (c >= 0xE0) { cp = c & 0x0F; extra = 2; }
        else if (c >= 0xC0) { cp = c & 0x1F; extra = 1; }
        // The bound on i + k keeps a sequence cut off at the end of the string from reading past
        // it.
        for (size_t k = 1; k <= extra && i + k < utf8.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        // wchar_t has 16 bits on Windows and 32 on Linux. U+1F600 less 0x10000 is 0xF600: its
        // upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
        if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
            // UTF-16: a surrogate pair.
            out.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
        i += extra + 1;
    }
    return out;
}

std::string Narrow(const std::wstring& wide) {
    std::string out;
    for (size_t i = 0; i < wide.size(); ++i) {
        uint32_t cp = static_cast<uint32_t>(wide[i]);
        if (sizeof(wchar_t) == 2) {
            cp &= 0xFFFF;
            const uint32_t next = i + 1 < wide.size() ? static_cast<uint32_t>(wide[i + 1]) & 0xFFFF : 0;
            if (cp >= 0xD800 && cp <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
                // Reverses the split made in Wide: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200
                // = 0x1F600. The extra step of i keeps the low half from being encoded again.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
                ++i;
            }
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string CopySample(const std::string& name, const TempDir& dir) {
    const std::string target = dir.File(name);
    fs::copy_file(fs::path(VLM_TESTDATA_DIR) / name, target, fs::copy_options::overwrite_existing);
    return target;
}

namespace {
std::mutex settingsMutex;
std::map<std::wstring, std::wstring> settingsValues;

// False means that the key has no value here or the buffer no room. The capacity counts wide
// characters, not bytes.
bool MapCallback(const wchar_t* key, wchar_t* value, int32_t capacity) {
    std::lock_guard<std::mutex> guard(settingsMutex);
    const auto it = settingsValues.find(key);
    if (it == settingsValues.end() || capacity <= 0) return false;
    std::wcsncpy(value, it->second.c_str(), static_cast<size_t>(capacity));
    return true;
}
}  // namespace

ScopedSettings::ScopedSettings(std::map<std::wstring, std::wstring> values)
    : previous_(vlm::GetHostCallback()) {
    {
        // The values go in before the callback is installed, so its first lookup finds them. The
        // inner block ends the lock first, because MapCallback takes the same non-recursive mutex.
        std::lock_guard<std::mutex> guard(settingsMutex);
        settingsValues = std::move(values);
    }
    vlm::SetHostCallback(&MapCallback);
}

ScopedSettings::~ScopedSettings() {
    // Restored before the map is emptied, so that later lookups go to the previous callback and
    // not to an empty map.
    vlm::SetHostCallback(previous_);
    std::lock_guard<std::mutex> guard(settingsMutex);
    settingsValues.clear();
}

void ScopedSettings::Set(const std::wstring& key, const std::wstring& value) {
    std::lock_guard<std::mutex> guard(settingsMutex);
    settingsValues[key] = value;
}

// A lookup then returns false, unlike one for a key set to an empty string. Erasing an absent key
// does nothing.
void ScopedSettings::Erase(const std::wstring& key) {
    std::lock_guard<std::mutex> guard(settingsMutex);
    settingsValues.erase(key);
}

bool AddOverviews(const std::string& path) {
    EnsureGdal();
    // Update mode makes GDAL store the overviews inside the TIFF; with read-only access they would
    // go to a separate .ovr file.
    GDALDatasetH update = GDALOpen(path.c_str(), GA_Update);
    if (update == nullptr) return false;
    int levels[] = {2, 4};
    const bool built =
        GDALBuildOverviews(update, "NEAREST", 2, levels, 0, nullptr, nullptr, nullptr) == CE_None;
    GDALClose(update);
    return built;
}

// Fills a memory dataset first and lets GDALCreateCopy write it out, so pixels, interpretations
// and colour table are all known when the TIFF is laid down with its options.
bool WriteGTiffWithOptions(const std::string& path, int width, int height, GDALDataType type,
                 const std::vector<GDALColorInterp>& interpretations,
                 const std::vector<std::string>& options, bool palette) {
    EnsureGdal();
    const int bands = static_cast<int>(interpretations.size());
    GDALDatasetH memory =
        GDALCreate(GDALGetDriverByName("MEM"), "", width, height, bands, type, nullptr);
    if (memory == nullptr) return false;
    std::vector<double> row(static_cast<size_t>(width));
    bool ok = true;
    for (int b = 0; b < bands && ok; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(memory, b + 1);
        GDALSetRasterColorInterpretation(band, interpretations[b]);
        for (int y = 0; y < height && ok; ++y) {
            for (int x = 0; x < width; ++x) {
                // Edges and texture, so that compression and averaging both
                // have something to do; 16-bit samples use the high byte.
                const int v = (x * (b + 3) + y * 5 + ((x / 7) ^ (y / 5)) * 37) % 256;
                // v is at most 255, so the 16-bit sample is at most 255 * 251 + 6 = 64011 and
                // fits. For b = 0, x = 10, y = 5 the terms are 30, 25 and 0: v = 55, or 13808 in
                // 16 bits.
                row[static_cast<size_t>(x)] = type == GDT_UInt16 ? v * 251 + (x % 7) : v;
            }
            ok = GDALRasterIO(band, GF_Write, 0, y, width, 1, row.data(), width, 1, GDT_Float64, 0,
                              0) == CE_None;
        }
    }
    if (palette) {
        GDALColorTableH table = GDALCreateColorTable(GPI_RGB);
        for (int i = 0; i < 256; ++i) {
            const GDALColorEntry entry{static_cast<short>(i), static_cast<short>(255 - i),
                                       static_cast<short>((i * 7) % 256),
                                       static_cast<short>(i % 2 == 0 ? 255 : 128)};
            GDALSetColorEntry(table, i, &entry);
        }
        // The band keeps its own copy, so the table is still this function's to destroy.
        GDALSetRasterColorTable(GDALGetRasterBand(memory, 1), table);
        GDALDestroyColorTable(table);
    }
    std::vector<const char*> list;
    for (const std::string& option : options) list.push_back(option.c_str());
    list.push_back(nullptr);
    // After a failed write no file is created. FALSE allows a non-strict copy, in which GDAL may
    // drop what the format cannot hold.
    GDALDatasetH file = ok ? GDALCreateCopy(GDALGetDriverByName("GTiff"), path.c_str(), memory,
                                            FALSE, const_cast<char**>(list.data()), nullptr,
                                            nullptr)
                           : nullptr;
    GDALClose(memory);
    if (file == nullptr) return false;
    GDALClose(file);
    return true;
}

bool WriteGTiff(const std::string& path, int width, int height, GDALDataType type,
                const std::vector<GDALColorInterp>& interpretations,
                const std::function<double(int, int, int)>& value, bool sparse) {
    EnsureGdal();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    char** options = nullptr;
    if (sparse) options = CSLSetNameValue(options, "SPARSE_OK", "TRUE");
    options = CSLSetNameValue(options, "BIGTIFF", "IF_SAFER");
    options = CSLSetNameValue(options, "TILED", "YES");
    const int bands = static_cast<int>(interpretations.size());
    // GeoTIFF keeps colour interpretations through its photometric tag.
    const std::vector<GDALColorInterp> cmyk = {GCI_CyanBand, GCI_MagentaBand, GCI_YellowBand,
                                               GCI_BlackBand};
    // The match is exact, order included, and is made before GDALCreate because the photometric
    // tag is a creation option.
    if (interpretations == cmyk) {
        options = CSLSetNameValue(options, "PHOTOMETRIC", "SEPARATED");
    } else if (bands >= 3 && interpretations[0] == GCI_RedBand &&
               interpretations[1] == GCI_GreenBand && interpretations[2] == GCI_BlueBand) {
        options = CSLSetNameValue(options, "PHOTOMETRIC", "RGB");
        if (bands == 4 && interpretations[3] == GCI_AlphaBand)
            options = CSLSetNameValue(options, "ALPHA", "YES");
    }
    GDALDatasetH ds = GDALCreate(driver, path.c_str(), width, height, bands, type, options);
    CSLDestroy(options);
    if (ds == nullptr) return false;
    bool ok = true;
    std::vector<double> row(static_cast<size_t>(width));
    for (int b = 0; b < bands; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(ds, b + 1);
        GDALSetRasterColorInterpretation(band, interpretations[static_cast<size_t>(b)]);
        if (!value) continue;
        for (int y = 0; y < height && ok; ++y) {
            for (int x = 0; x < width; ++x) row[static_cast<size_t>(x)] = value(b, x, y);
            ok = GDALRasterIO(band, GF_Write, 0, y, width, 1, row.data(), width, 1, GDT_Float64, 0,
                              0) == CE_None;
        }
    }
    GDALClose(ds);
    return ok;
}

// Takes the means first, then sums the products of deviations. {1, 2, 3} and {2, 4, 6} give sab =
// 4, saa = 2, sbb = 8 and so 4 / sqrt(16) = 1. If all deviations of a series are zero, the result
// is 0 / 0, a NaN.
double Correlation(const std::vector<double>& a, const std::vector<double>& b) {
    const double n = static_cast<double>(a.size());
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
    ma /= n, mb /= n;
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

std::vector<std::string> ListFolder(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so sorting makes the result comparable. Subfolders
    // are listed by name but not entered.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vlmtest
