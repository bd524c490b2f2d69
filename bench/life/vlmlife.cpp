// vlmlife: measures a host's whole life with the plug-in, as a host would
// drive it (dlopen / LoadLibrary): names in every script, unloading during a
// build, CloseExtDll with many images registered, a level that does not fit
// the temporary disk, and load/unload cycles. Prints figures; exits 1 when a
// check fails.
//
//   vlmlife names  PLUGIN FOLDER         Cyrillic, CJK, emoji and Polish names against an ASCII copy
//   vlmlife unload PLUGIN FOLDER         time of dlclose / FreeLibrary during a build
//   vlmlife close  PLUGIN FOLDER N       time of CloseExtDll with N images registered and building
//   vlmlife disk   PLUGIN FOLDER TMP     a level too large for the disk at TMP, disk use after
// (The load/unload cycles are vlmcycles', which does not hold GDAL loaded.)
#include <gdal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// windows.h first: GDI+ needs its types.
#include <gdiplus.h>
#else
#include <dlfcn.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include "Plugin.h"

namespace {

using Clock = std::chrono::steady_clock;

// UTF-8 to wide characters (UTF-16 on Windows), whatever the C locale: the
// names must reach the plug-in exactly as written.
std::wstring Wide(const std::string& utf8) {
    std::wstring out;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char lead = static_cast<unsigned char>(utf8[i]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length && i + k < utf8.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += length;
        if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
            out.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
    }
    return out;
}

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The settings the runs answer: pyramids for images of a few megabytes, built
// in small chunks so that a build lasts a while.
void SmallPyramids() {
    std::lock_guard<std::mutex> guard(vlmview::SettingsMutex());
    vlmview::Settings()[L"VelmoGDALExtMinImageSizeForUnpack"] = L"1000";
    vlmview::Settings()[L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation"] = L"262144";
}

std::string Join(const std::string& folder, const std::string& name) {
#ifdef _WIN32
    return folder + "\\" + name;
#else
    return folder + "/" + name;
#endif
}

// An RGB GeoTIFF of blocks whose every pixel is known (UTF-8 name).
bool WriteBlocks(const std::string& path, int width, int height) {
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    const char* options[] = {"TILED=YES", nullptr};
    GDALDatasetH ds = GDALCreate(driver, path.c_str(), width, height, 3, GDT_Byte,
                                 const_cast<char**>(options));
    if (ds == nullptr) return false;
    // Georeferenced, so that the queries have something to agree on.
    double transform[6] = {1000.0, 0.5, 0.0, 2000.0, 0.0, -0.5};
    GDALSetGeoTransform(ds, transform);
    std::vector<uint8_t> row(static_cast<size_t>(width));
    bool ok = true;
    for (int b = 0; b < 3 && ok; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(ds, b + 1);
        GDALSetRasterColorInterpretation(band, static_cast<GDALColorInterp>(GCI_RedBand + b));
        for (int y = 0; y < height && ok; ++y) {
            for (int x = 0; x < width; ++x)
                row[static_cast<size_t>(x)] =
                    static_cast<uint8_t>((x / 32) * (37 + 20 * b) + (y / 32) * (11 + 7 * b));
            ok = GDALRasterIO(band, GF_Write, 0, y, width, 1, row.data(), width, 1, GDT_Byte, 0,
                              0) == CE_None;
        }
    }
    GDALClose(ds);
    return ok;
}

bool LoadAndInit(vlmview::Plugin& plugin, const std::string& path) {
    if (!plugin.Load(path)) return false;
    return plugin.InitExtDll(VLM_APIVERSION, &vlmview::HostProperty) == 20071111u;
}


bool Loaded(const std::string& path) {
#ifdef _WIN32
    return GetModuleHandleW(Wide(path).c_str()) != nullptr;
#else
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
#endif
}

// The whole bitmap at `width` x `height`, copied out of the library.
std::vector<uint8_t> Picture(vlmview::Plugin& plugin, const std::wstring& name, float width,
                             float height) {
    const float seen[2] = {width, height};
    float size[2] = {};
    bool twoColour = false, trailing = false;
    PixelBufferInfo* info = nullptr;
    if (plugin.GetFullBitmap(name.c_str(), nullptr, false, seen, size, &twoColour, &info,
                             &trailing) == nullptr ||
        info == nullptr)
        return {};
    return std::vector<uint8_t>(info->scan0,
                                info->scan0 + static_cast<size_t>(info->stride) * info->height);
}

int Names(const std::string& pluginPath, const std::string& folder) {
    vlmview::Plugin plugin;
    if (!LoadAndInit(plugin, pluginPath)) return 1;
    const std::string ascii = Join(folder, "ascii.tif");
    if (!WriteBlocks(ascii, 600, 400)) return 1;
    const std::wstring asciiName = Wide(ascii);
    if (plugin.DoInitBitmap(asciiName.c_str()) == nullptr) return 1;
    const std::vector<uint8_t> reference = Picture(plugin, asciiName, 300.0f, 200.0f);
    const bool referenceGeo = plugin.IsGetPosAvailable(asciiName.c_str());
    plugin.FreeBitmap(asciiName.c_str());
    const char* const names[] = {
        "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0_\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0.tif",
        "\xE5\x9C\xB0\xE5\x9B\xB3_\xE6\x9D\xB1\xE4\xBA\xAC.tif",
        "map_\xF0\x9F\x97\xBA_\xF0\x9F\x98\x80.tif",
        "\xC5\x81\xC3\xB3" "d\xC5\xBA.tif",
    };
    int failures = 0;
    for (const char* utf8 : names) {
        const std::string path = Join(folder, utf8);
        if (!WriteBlocks(path, 600, 400)) {
            std::printf("cannot write %s\n", utf8);
            ++failures;
            continue;
        }
        const std::wstring name = Wide(path);
        const bool registered = plugin.DoInitBitmap(name.c_str()) != nullptr;
        float size[2] = {};
        plugin.GetImageSize(name.c_str(), size);
        const bool same = registered && Picture(plugin, name, 300.0f, 200.0f) == reference &&
                          !reference.empty();
        const bool geo = plugin.IsGetPosAvailable(name.c_str()) && referenceGeo;
        bool flag = false;
        void* described = plugin.GetBmp(name.c_str(), &flag);
        if (described != nullptr) plugin.DeleteBitmap(described);
        std::printf("%-40s registered %d, size %.0f x %.0f, same picture as the ASCII copy %d, "
                    "georeferenced as the ASCII copy %d, GetBmp %d\n",
                    utf8, registered, size[0], size[1], same, geo, flag);
        if (!registered || !same || !geo || !flag) ++failures;
        plugin.FreeBitmap(name.c_str());
    }
    plugin.CloseExtDll();
    return failures == 0 ? 0 : 1;
}

// Waits until the image's pyramid build has begun (state 2) or ended.
void WaitForBuild(vlmview::Plugin& plugin, const std::wstring& name) {
    float progress = 0.0f;
    while (plugin.GetProxyState(name.c_str(), &progress) == 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int UnloadDuringBuild(const std::string& pluginPath, const std::string& folder) {
    SmallPyramids();
    const std::string image = Join(folder, "big.tif");
    if (!WriteBlocks(image, 4000, 4000)) return 1;
    const std::wstring name = Wide(image);
    vlmview::Plugin plugin;
    if (!LoadAndInit(plugin, pluginPath)) return 1;
    if (plugin.DoInitBitmap(name.c_str()) == nullptr) return 1;
    WaitForBuild(plugin, name);
    float progress = 0.0f;
    const int32_t state = plugin.GetProxyState(name.c_str(), &progress);
    const Clock::time_point start = Clock::now();
    const bool unloaded = plugin.Unload();
    const double ms = MillisecondsSince(start);
    std::printf("unload during the build (state %d, %.0f %% built): returned %d in %.1f ms\n",
                state, progress * 100.0, unloaded, ms);
    const Clock::time_point after = Clock::now();
#ifdef _WIN32
    // The worker finishes the build, then lets the DLL go.
    while (Loaded(pluginPath) && MillisecondsSince(after) < 120000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
#endif
    std::printf("library still loaded afterwards: %d (after %.0f ms)\n", Loaded(pluginPath),
                MillisecondsSince(after));
    return unloaded && ms < 1000.0 ? 0 : 1;
}

int CloseWithManyImages(const std::string& pluginPath, const std::string& folder, int count) {
    SmallPyramids();
    // One large image under many names (hard links): each name is an image of
    // its own to the plug-in, with a pyramid of its own to build.
    const std::string first = Join(folder, "img0.tif");
    if (!WriteBlocks(first, 4000, 3000)) return 1;
    std::vector<std::wstring> names{Wide(first)};
    for (int i = 1; i < count; ++i) {
        const std::string image = Join(folder, "img" + std::to_string(i) + ".tif");
        std::error_code error;
        std::filesystem::create_hard_link(std::filesystem::u8path(first),
                                          std::filesystem::u8path(image), error);
        if (error) return 1;
        names.push_back(Wide(image));
    }
    vlmview::Plugin plugin;
    if (!LoadAndInit(plugin, pluginPath)) return 1;
    for (const std::wstring& name : names)
        if (plugin.DoInitBitmap(name.c_str()) == nullptr) return 1;
    WaitForBuild(plugin, names[0]);
    const Clock::time_point start = Clock::now();
    plugin.CloseExtDll();
    const double ms = MillisecondsSince(start);
    int built = 0;
    for (const std::wstring& name : names) {
        float progress = 0.0f;
        if (plugin.GetProxyState(name.c_str(), &progress) == 3) ++built;
    }
    std::printf("CloseExtDll with %d images registered: %.1f ms; pyramids built %d\n", count, ms,
                built);
    for (const std::wstring& name : names) plugin.FreeBitmap(name.c_str());
    return ms < 1000.0 ? 0 : 1;
}

// Bytes in use on the file system that holds `folder`.
uint64_t DiskUsed(const std::string& folder) {
#ifdef _WIN32
    ULARGE_INTEGER available{}, total{}, free{};
    if (!GetDiskFreeSpaceExW(Wide(folder).c_str(), &available, &total, &free)) return 0;
    return total.QuadPart - free.QuadPart;
#else
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0) return 0;
    return (static_cast<uint64_t>(fs.f_blocks) - fs.f_bfree) * fs.f_frsize;
#endif
}

int LevelBeyondTheDisk(const std::string& pluginPath, const std::string& folder,
                       const std::string& tmp) {
    SmallPyramids();
#ifdef _WIN32
    SetEnvironmentVariableW(L"TMP", Wide(tmp).c_str());
#else
    setenv("TMPDIR", tmp.c_str(), 1);
#endif
    const std::string image = Join(folder, "big.tif");
    if (!WriteBlocks(image, 2000, 2000)) return 1;  // 12 MB unpacked
    const std::wstring name = Wide(image);
    vlmview::Plugin plugin;
    if (!LoadAndInit(plugin, pluginPath)) return 1;
    const uint64_t before = DiskUsed(tmp);
    if (plugin.DoInitBitmap(name.c_str()) == nullptr) return 1;
    float progress = 0.0f;
    int32_t state = 0;
    while ((state = plugin.GetProxyState(name.c_str(), &progress)) < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint64_t during = DiskUsed(tmp);
    const bool served = !Picture(plugin, name, 500.0f, 500.0f).empty();
    std::printf("temporary disk used: %llu KiB before, %llu KiB with the image registered "
                "(state %d), served %d\n",
                static_cast<unsigned long long>(before / 1024),
                static_cast<unsigned long long>(during / 1024), state, served);
    plugin.FreeBitmap(name.c_str());
    plugin.CloseExtDll();
    return during <= before + 64 * 1024 && served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "");
    if (argc < 3) {
        std::fprintf(stderr, "usage: vlmlife names|unload|close|disk PLUGIN FOLDER ...\n");
        return 2;
    }
    const std::string command = argv[1];
    if (argc < 4) return 2;
    GDALAllRegister();
#ifdef _WIN32
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartup(&token, &input, nullptr);
#endif
    const std::string plugin = argv[2], folder = argv[3];
    int status = 2;
    if (command == "names") status = Names(plugin, folder);
    if (command == "unload") status = UnloadDuringBuild(plugin, folder);
    if (command == "close") status = CloseWithManyImages(plugin, folder, argc > 4 ? std::atoi(argv[4]) : 50);
    if (command == "disk" && argc > 4) status = LevelBeyondTheDisk(plugin, folder, argv[4]);
    std::fflush(stdout);
    // Straight out: an unload run leaves the worker to end by itself.
    std::_Exit(status);
}
