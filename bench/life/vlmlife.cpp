// vlmlife: measures a host's whole life with the plug-in, as a host would
// drive it (dlopen / LoadLibrary): names in every script, unloading during a
// build, CloseExtDll with many images registered, a level that does not fit
// the temporary disk, the order pyramids are built in, the temporary disk's
// reserve under many pyramids, and load/unload cycles. Prints figures; exits
// 1 when a check fails.
//
//   vlmlife names   PLUGIN FOLDER        Cyrillic, CJK, emoji and Polish names against an ASCII copy
//   vlmlife unload  PLUGIN FOLDER        time of dlclose / FreeLibrary during a build
//   vlmlife close   PLUGIN FOLDER N      time of CloseExtDll with N images registered and building
//   vlmlife disk    PLUGIN FOLDER TMP    a level too large for the disk at TMP, disk use after
//   vlmlife order   PLUGIN FOLDER [R]    twelve 6,000 x 5,000 images registered at once, a
//                                        picture of the 8th asked for at once: the order their
//                                        pyramids become ready in, and the 8th's rank (R rounds,
//                                        default 3)
//   vlmlife reserve PLUGIN FOLDER TMP [R [WxH]]
//                                        twelve 8,000 x 6,000 images (or W x H) whose pyramids
//                                        do not all fit the volume at TMP (the temporary
//                                        folder; e.g. a tmpfs of 400 MB: mount -t tmpfs -o
//                                        size=400m tmpfs /mnt/vlmtmp): the least free space
//                                        seen against the default reserve, then six ready ones
//                                        freed and the time until the others are ready (R
//                                        rounds, default 3)
// order and reserve make their images in FOLDER once (photo-like RGB, tiled,
// DEFLATE) and reuse them afterwards; both use the host's default settings.
// (The load/unload cycles are vlmcycles', which does not hold GDAL loaded.)
#include <gdal.h>

#include <algorithm>
#include <atomic>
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
#include "PhotoContent.h"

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

// Registers every image; false, having said so, when one does not register.
bool RegisterAll(vlmview::Plugin& plugin, const std::vector<std::wstring>& names, int round) {
    for (const std::wstring& name : names)
        if (plugin.DoInitBitmap(name.c_str()) == nullptr) {
            std::printf("round %d: DoInitBitmap failed\n", round);
            return false;
        }
    return true;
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
        // A link of an earlier run would make linking fail.
        std::filesystem::remove(std::filesystem::u8path(image), error);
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

// ---- Many large images: the build order and the temporary disk's reserve ---

// A photo-like RGB GeoTIFF (vlmsample's content), tiled 256 x 256, DEFLATE with the horizontal
// predictor; kept when a file of that size is already there (written under a
// temporary name first, so a run cut short leaves no half file behind).
bool PhotoImage(const std::string& path, int width, int height, uint32_t seed) {
    if (GDALDatasetH existing = GDALOpen(path.c_str(), GA_ReadOnly)) {
        const bool same = GDALGetRasterXSize(existing) == width &&
                          GDALGetRasterYSize(existing) == height && GDALGetRasterCount(existing) == 3;
        GDALClose(existing);
        if (same) return true;
    }
    const std::string unfinished = path + ".unfinished.tif";
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    const char* options[] = {"TILED=YES",   "COMPRESS=DEFLATE",     "PREDICTOR=2",
                             "ZLEVEL=6",    "NUM_THREADS=ALL_CPUS", "INTERLEAVE=PIXEL",
                             nullptr};
    GDALDatasetH ds = GDALCreate(driver, unfinished.c_str(), width, height, 3, GDT_Byte,
                                 const_cast<char**>(options));
    if (ds == nullptr) return false;
    double transform[6] = {500000.0, 0.25, 0.0, 5600000.0 + seed * 10000.0, 0.0, -0.25};
    GDALSetGeoTransform(ds, transform);
    const bool ok = vlmsample::WritePhotoRows(GDALDataset::FromHandle(ds), width, height, 3, seed);
    GDALClose(ds);
    std::error_code error;
    if (ok)
        std::filesystem::rename(std::filesystem::u8path(unfinished), std::filesystem::u8path(path),
                                error);
    return ok && !error;
}

// Twelve distinct photo-like images named PREFIX01.tif .. PREFIX12.tif in
// `folder`, made when missing; their names as the host gives them.
bool TwelveImages(const std::string& folder, const std::string& prefix, int width, int height,
                  std::vector<std::wstring>& names) {
    names.clear();
    for (int i = 1; i <= 12; ++i) {
        char file[64];
        std::snprintf(file, sizeof file, "%s%02d.tif", prefix.c_str(), i);
        const std::string path = Join(folder, file);
        const Clock::time_point start = Clock::now();
        const bool existed = std::filesystem::exists(std::filesystem::u8path(path));
        if (!PhotoImage(path, width, height, static_cast<uint32_t>(i) * 7919u + 17u)) {
            std::printf("cannot write %s\n", path.c_str());
            return false;
        }
        if (!existed) {
            const auto bytes = std::filesystem::file_size(std::filesystem::u8path(path));
            std::printf("made %s (%d x %d) in %.1f s, %.1f MB\n", path.c_str(), width, height,
                        MillisecondsSince(start) / 1000.0, static_cast<double>(bytes) / 1e6);
        }
        names.push_back(Wide(path));
    }
    return true;
}

int32_t State(vlmview::Plugin& plugin, const std::wstring& name) {
    float progress = 0.0f;
    return plugin.GetProxyState(name.c_str(), &progress);
}

std::string States(vlmview::Plugin& plugin, const std::vector<std::wstring>& names) {
    std::string out;
    for (const std::wstring& name : names) out += std::to_string(State(plugin, name));
    return out;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// "a, b, c (median m, first round a)" for a summary line.
std::string FirstAndMedian(const std::vector<double>& values, const char* format) {
    if (values.empty()) return "-";
    char text[160];
    std::string all;
    for (size_t i = 0; i < values.size(); ++i) {
        std::snprintf(text, sizeof text, format, values[i]);
        all += (i == 0 ? "" : ", ") + std::string(text);
    }
    std::snprintf(text, sizeof text, format, Median(values));
    return all + " (median " + text + ", first round " + all.substr(0, all.find(',')) + ")";
}

int BuildOrder(const std::string& pluginPath, const std::string& folder, int rounds) {
    std::vector<std::wstring> names;
    if (!TwelveImages(folder, "order", 6000, 5000, names)) return 1;
    const size_t asked = 7;  // the 8th of the twelve in the order of registration
    std::vector<double> ranks, pictureMs, askedReadyMs, allReadyMs;
    bool ok = true;
    for (int round = 1; round <= rounds; ++round) {
        vlmview::Plugin plugin;
        if (!LoadAndInit(plugin, pluginPath)) return 1;
        const Clock::time_point start = Clock::now();
        if (!RegisterAll(plugin, names, round)) return 1;
        const double registeredMs = MillisecondsSince(start);
        const std::string statesAsked = States(plugin, names);
        const float seen[2] = {800.0f, 600.0f};
        float size[2] = {};
        bool twoColour = false, trailing = false;
        PixelBufferInfo* info = nullptr;
        const Clock::time_point picture = Clock::now();
        const bool served = plugin.GetFullBitmap(names[asked].c_str(), nullptr, false, seen, size,
                                                 &twoColour, &info, &trailing) != nullptr &&
                            info != nullptr;
        const double ms = MillisecondsSince(picture);
        uint32_t level[2] = {};
        const int32_t source = plugin.GetLastBitmapSource(names[asked].c_str(), level);
        const std::string statesAfter = States(plugin, names);
        // Every image's state polled about every millisecond; an image seen
        // ready in the same pass as another shares its place (rare at 1 ms).
        std::vector<int> order;
        std::vector<double> readyAt(names.size(), -1.0);
        std::vector<int32_t> final(names.size(), 0);
        while (order.size() < names.size() && MillisecondsSince(start) < 600000.0) {
            for (size_t i = 0; i < names.size(); ++i) {
                if (readyAt[i] >= 0.0) continue;
                const int32_t state = State(plugin, names[i]);
                final[i] = state;
                if (state == 3 || state == 4 || state == 0) {
                    readyAt[i] = MillisecondsSince(start);
                    order.push_back(static_cast<int>(i));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        int rank = 0;
        bool allThree = true;
        for (size_t k = 0; k < order.size(); ++k) {
            if (static_cast<size_t>(order[k]) == asked) rank = static_cast<int>(k) + 1;
            allThree = allThree && final[static_cast<size_t>(order[k])] == 3;
        }
        std::printf("round %d: registered 12 in %.1f ms (states %s); picture of image %zu at "
                    "800 x 600 in %.1f ms, served %d, source %s, %u x %u; states after it %s\n",
                    round, registeredMs, statesAsked.c_str(), asked + 1, ms, served,
                    vlmview::SourceName(source, level).c_str(), info != nullptr ? info->width : 0,
                    info != nullptr ? info->height : 0, statesAfter.c_str());
        std::printf("  ready order:");
        for (int i : order) {
            const int32_t state = final[static_cast<size_t>(i)];
            std::printf(" %d%s (%.0f ms)", i + 1,
                        state == 3 ? "" : state == 4 ? " [no pyramid]" : " [unregistered]",
                        readyAt[static_cast<size_t>(i)]);
        }
        std::printf("\n  image %zu ranked %d of %zu ready; all ready %d after %.0f ms\n",
                    asked + 1, rank, order.size(), allThree && order.size() == names.size(),
                    MillisecondsSince(start));
        ranks.push_back(rank);
        pictureMs.push_back(ms);
        askedReadyMs.push_back(readyAt[asked]);
        allReadyMs.push_back(order.empty() ? 0.0 : readyAt[static_cast<size_t>(order.back())]);
        ok = ok && served && allThree && order.size() == names.size() && rank >= 1 && rank <= 2;
        for (const std::wstring& name : names) plugin.FreeBitmap(name.c_str());
        plugin.CloseExtDll();
        plugin.Unload();
        // The pyramids' files close on the library's own thread: let them go
        // before the next round.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    std::printf("rank of image 8: %s\n", FirstAndMedian(ranks, "%.0f").c_str());
    std::printf("its picture (ms): %s\n", FirstAndMedian(pictureMs, "%.1f").c_str());
    std::printf("its pyramid ready after (ms): %s\n", FirstAndMedian(askedReadyMs, "%.0f").c_str());
    std::printf("all twelve ready after (ms): %s\n", FirstAndMedian(allReadyMs, "%.0f").c_str());
    std::printf("goal (image 8 among the first two ready, every round): %s\n", ok ? "holds" : "fails");
    return ok ? 0 : 1;
}

// Bytes the calling user may still take on the file system holding `folder`
// (what the library measures), and its size.
bool DiskSpace(const std::string& folder, uint64_t& freeBytes, uint64_t& totalBytes) {
#ifdef _WIN32
    ULARGE_INTEGER available{}, total{}, free{};
    if (!GetDiskFreeSpaceExW(Wide(folder).c_str(), &available, &total, &free)) return false;
    freeBytes = available.QuadPart;
    totalBytes = total.QuadPart;
#else
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0) return false;
    freeBytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    totalBytes = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
#endif
    return true;
}

// Samples a volume's free space every ~5 ms on a thread of its own, keeping
// the least seen in each phase and the longest gap between two samples.
class FreeSpaceWatch {
public:
    explicit FreeSpaceWatch(std::string folder) : folder_(std::move(folder)) {
        for (std::atomic<uint64_t>& m : least_) m = UINT64_MAX;
        thread_ = std::thread([this] { Run(); });
    }
    ~FreeSpaceWatch() { Stop(); }
    void Phase(int phase) { phase_ = phase; }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint64_t Least(int phase) const { return least_[phase]; }
    uint64_t Samples() const { return samples_; }
    double LongestGapMs() const { return longestGapMs_; }

private:
    void Run() {
        Clock::time_point last = Clock::now();
        while (!stop_) {
            uint64_t free = 0, total = 0;
            if (DiskSpace(folder_, free, total)) {
                std::atomic<uint64_t>& least = least_[phase_];
                if (free < least) least = free;
                ++samples_;
            }
            const Clock::time_point now = Clock::now();
            longestGapMs_ = std::max(longestGapMs_.load(),
                                     std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string folder_;
    std::atomic<bool> stop_{false};
    std::atomic<int> phase_{0};
    std::atomic<uint64_t> least_[2];
    std::atomic<uint64_t> samples_{0};
    std::atomic<double> longestGapMs_{0.0};
    std::thread thread_;
};

double MB(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// Polls the states every 5 ms until no image is building (state 2) and none
// has changed for `quietMs`, or `limitMs` have passed; the last states, in
// `lastChangeMs` when (from the call) they last changed, and in `taken` what
// the volume at `tmp` lost from one image's becoming ready to the next's ("8:
// 48.0"): about what each pyramid took, as the builds run one at a time, but
// the next build may have made its first files before the poll sees the
// state.
std::vector<int32_t> Settle(vlmview::Plugin& plugin, const std::vector<std::wstring>& names,
                            const std::string& tmp, double quietMs, double limitMs,
                            double& lastChangeMs, std::string& taken) {
    const Clock::time_point start = Clock::now();
    std::vector<int32_t> states, last(names.size(), 0);
    Clock::time_point changed = Clock::now();
    uint64_t lastFree = 0, total = 0;
    DiskSpace(tmp, lastFree, total);
    while (MillisecondsSince(start) < limitMs) {
        states.clear();
        for (const std::wstring& name : names) states.push_back(State(plugin, name));
        if (states != last) {
            for (size_t i = 0; i < names.size(); ++i) {
                if (states[i] != 3 || last[i] == 3) continue;
                uint64_t free = 0;
                DiskSpace(tmp, free, total);
                char text[48];
                std::snprintf(text, sizeof text, "%s%zu: %.1f", taken.empty() ? "" : ", ", i + 1,
                              MB(lastFree - std::min(lastFree, free)));
                taken += text;
                lastFree = free;
            }
            last = states;
            changed = Clock::now();
        }
        const bool building = std::count(states.begin(), states.end(), 2) > 0;
        if (!building && MillisecondsSince(changed) >= quietMs) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    lastChangeMs = std::chrono::duration<double, std::milli>(changed - start).count();
    return states;
}

std::string Text(const std::vector<int32_t>& states) {
    std::string out;
    for (int32_t s : states) out += std::to_string(s);
    return out;
}

int Reserve(const std::string& pluginPath, const std::string& folder, const std::string& tmp,
            int rounds, int width, int height) {
    std::vector<std::wstring> names;
    const std::string prefix =
        width == 8000 && height == 6000
            ? "reserve"
            : "reserve" + std::to_string(width) + "x" + std::to_string(height) + "_";
    if (!TwelveImages(folder, prefix, width, height, names)) return 1;
#ifdef _WIN32
    SetEnvironmentVariableW(L"TMP", Wide(tmp).c_str());
#else
    setenv("TMPDIR", tmp.c_str(), 1);
#endif
    uint64_t baseline = 0, total = 0;
    if (!DiskSpace(tmp, baseline, total)) {
        std::printf("cannot measure %s\n", tmp.c_str());
        return 1;
    }
    // The library's default reserve: a tenth of the volume, at most 4 GiB.
    const uint64_t reserve = std::min<uint64_t>(total / 10, uint64_t{4096} << 20);
    const uint64_t floor = reserve / 10 * 9;
    std::printf("temporary volume %s: %.1f MB, %.1f MB free; default reserve %.1f MB, 0.9 x "
                "reserve %.1f MB\n",
                tmp.c_str(), MB(total), MB(baseline), MB(reserve), MB(floor));
    std::vector<double> leastBefore, leastAfter, readyBefore, waitingBefore, readyMs;
    bool ok = true;
    for (int round = 1; round <= rounds; ++round) {
        vlmview::Plugin plugin;
        if (!LoadAndInit(plugin, pluginPath)) return 1;
        FreeSpaceWatch watch(tmp);
        const Clock::time_point start = Clock::now();
        if (!RegisterAll(plugin, names, round)) return 1;
        const double registeredMs = MillisecondsSince(start);
        double settledMs = 0.0;
        std::string taken;
        const std::vector<int32_t> settled =
            Settle(plugin, names, tmp, 2000.0, 300000.0, settledMs, taken);
        settledMs += registeredMs;
        uint64_t freeSettled = 0, unused = 0;
        DiskSpace(tmp, freeSettled, unused);
        const int ready = static_cast<int>(std::count(settled.begin(), settled.end(), 3));
        const int waiting = static_cast<int>(std::count(settled.begin(), settled.end(), 1));
        std::printf("round %d: registered 12 in %.1f ms; settled after %.0f ms with states "
                    "%s: %d ready, %d waiting; %.1f MB of pyramids, %.1f MB free, least free "
                    "seen %.1f MB\n",
                    round, registeredMs, settledMs, Text(settled).c_str(), ready, waiting,
                    MB(baseline - std::min(baseline, freeSettled)), MB(freeSettled),
                    MB(watch.Least(0)));
        std::printf("  MB taken as each became ready (about): %s\n", taken.c_str());
        // Six of the ready ones freed (the first in the order of registration);
        // the others must then get their pyramids without a new registration.
        std::vector<size_t> freed, kept;
        for (size_t i = 0; i < names.size(); ++i)
            (settled[i] == 3 && freed.size() < 6 ? freed : kept).push_back(i);
        watch.Phase(1);
        const Clock::time_point frees = Clock::now();
        for (size_t i : freed) plugin.FreeBitmap(names[i].c_str());
        const double freeMs = MillisecondsSince(frees);
        double doneMs = -1.0;
        std::vector<int32_t> states;
        while (MillisecondsSince(frees) < 120000.0) {
            states.clear();
            for (size_t i : kept) states.push_back(State(plugin, names[i]));
            if (std::all_of(states.begin(), states.end(), [](int32_t s) { return s == 3; })) {
                doneMs = MillisecondsSince(frees);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The freed pyramids' files may still be closing: watch a while longer.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        uint64_t freeAfter = 0;
        DiskSpace(tmp, freeAfter, unused);
        watch.Stop();
        std::string freedText;
        for (size_t i : freed) freedText += (freedText.empty() ? "" : " ") + std::to_string(i + 1);
        std::printf("  freed images %s in %.1f ms; the other %zu %s %.0f ms after the frees "
                    "(states %s); %.1f MB free then, least free seen after the frees %.1f MB; "
                    "%llu samples, longest gap %.1f ms\n",
                    freedText.c_str(), freeMs, kept.size(), doneMs >= 0.0 ? "ready" : "NOT ready",
                    doneMs >= 0.0 ? doneMs : MillisecondsSince(frees), Text(states).c_str(),
                    MB(freeAfter), MB(watch.Least(1)),
                    static_cast<unsigned long long>(watch.Samples()), watch.LongestGapMs());
        leastBefore.push_back(MB(watch.Least(0)));
        leastAfter.push_back(MB(watch.Least(1)));
        readyBefore.push_back(ready);
        waitingBefore.push_back(waiting);
        readyMs.push_back(doneMs);
        ok = ok && freed.size() == 6 && doneMs >= 0.0 && doneMs <= 20000.0 &&
             watch.Least(0) >= floor && watch.Least(1) >= floor;
        for (size_t i : kept) plugin.FreeBitmap(names[i].c_str());
        plugin.CloseExtDll();
        plugin.Unload();
        // Every pyramid file gone before the next round.
        const Clock::time_point closing = Clock::now();
        uint64_t now = 0;
        while (DiskSpace(tmp, now, unused) && now < baseline && MillisecondsSince(closing) < 60000.0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (now < baseline)
            std::printf("  %.1f MB of the volume still taken 60 s after the last FreeBitmap\n",
                        MB(baseline - now));
    }
    std::printf("least free space before the frees (MB): %s\n",
                FirstAndMedian(leastBefore, "%.1f").c_str());
    std::printf("least free space after the frees (MB): %s\n",
                FirstAndMedian(leastAfter, "%.1f").c_str());
    std::printf("ready before the frees: %s; waiting: %s\n",
                FirstAndMedian(readyBefore, "%.0f").c_str(),
                FirstAndMedian(waitingBefore, "%.0f").c_str());
    std::printf("the others ready after the frees (ms): %s\n", FirstAndMedian(readyMs, "%.0f").c_str());
    std::printf("goals (free space never below %.1f MB; the others ready within 20 s): %s\n",
                MB(floor), ok ? "hold" : "fail");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "");
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: vlmlife names|unload|close|disk|order|reserve PLUGIN FOLDER ...\n");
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
    if (command == "order") status = BuildOrder(plugin, folder, argc > 4 ? std::atoi(argv[4]) : 3);
    if (command == "reserve" && argc > 4) {
        int width = 8000, height = 6000;
        if (argc > 6 && std::sscanf(argv[6], "%dx%d", &width, &height) != 2) return 2;
        status = Reserve(plugin, folder, argv[4], argc > 5 ? std::atoi(argv[5]) : 3, width, height);
    }
    std::fflush(stdout);
    // Straight out: an unload run leaves the worker to end by itself.
    std::_Exit(status);
}
