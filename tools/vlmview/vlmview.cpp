// vlmview: a substitute host. It loads VlmGDAL.so with dlopen as a CAD host
// would, answers the library's settings from --set options, and prints what
// the exports answer.
#include <dlfcn.h>
#include <gdal.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "DefaultPluginPath.h"
#include "PngWriter.h"
#include "VlmGDAL.h"

namespace {

// The library reads settings from its worker thread too.
std::mutex settingsMutex;
std::map<std::wstring, std::wstring> settings;

bool HostProperty(const wchar_t* key, wchar_t* value, int32_t capacity) {
    std::lock_guard<std::mutex> guard(settingsMutex);
    const auto it = settings.find(key);
    if (it == settings.end() || capacity <= 0) return false;
    std::wcsncpy(value, it->second.c_str(), static_cast<size_t>(capacity));
    value[capacity - 1] = L'\0';
    return true;
}

std::wstring Widen(const std::string& text) {
    std::vector<wchar_t> out(text.size() + 1);
    const size_t n = std::mbstowcs(out.data(), text.c_str(), out.size());
    if (n == static_cast<size_t>(-1)) return std::wstring(text.begin(), text.end());
    return std::wstring(out.data(), n);
}

std::string Narrow(const std::wstring& text) {
    std::vector<char> out(text.size() * 4 + 1);
    const size_t n = std::wcstombs(out.data(), text.c_str(), out.size());
    if (n == static_cast<size_t>(-1)) return "?";
    return std::string(out.data(), n);
}

// The plug-in's exports, looked up by name as a host does.
struct Plugin {
    void* handle = nullptr;
    uint32_t (*InitExtDll)(int32_t, HostPropertyCallback) = nullptr;
    void (*CloseExtDll)() = nullptr;
    void (*GetFilter)(wchar_t*, int32_t) = nullptr;
    void (*GetDynamicFilter)(wchar_t*, size_t, bool*) = nullptr;
    void* (*DoInitBitmap)(const wchar_t*) = nullptr;
    bool (*FreeBitmap)(const wchar_t*) = nullptr;
    void (*GetImageSize)(const wchar_t*, float*) = nullptr;
    void* (*GetBmp)(const wchar_t*, bool*) = nullptr;
    void* (*GetFullBitmap)(const wchar_t*, void*, bool, const float*, float*, bool*,
                           PixelBufferInfo**, bool*) = nullptr;
    void* (*ExtractImageRect)(const wchar_t*, void*, bool, const float*, const float*, float*,
                              float*, bool*, PixelBufferInfo**, bool*) = nullptr;
    void (*ReleaseResources)(const wchar_t*, bool) = nullptr;
    bool (*IsGetPosAvailable)(const wchar_t*) = nullptr;
    bool (*GetPos)(const wchar_t*, double*, double*, double*, double*, double*,
                   double*) = nullptr;
    int32_t (*GetProxyState)(const wchar_t*, float*) = nullptr;
    bool (*DescribeBitmap)(const void*, PixelBufferInfo*) = nullptr;
    void (*DeleteBitmap)(void*) = nullptr;

    template <typename F>
    bool Bind(F& fn, const char* name) {
        fn = reinterpret_cast<F>(dlsym(handle, name));
        if (fn == nullptr) std::fprintf(stderr, "vlmview: missing export %s\n", name);
        return fn != nullptr;
    }

    bool Load(const std::string& path) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "vlmview: cannot load %s: %s\n", path.c_str(), dlerror());
            return false;
        }
        return Bind(InitExtDll, "InitExtDll") && Bind(CloseExtDll, "_Z11CloseExtDllv") &&
               Bind(GetFilter, "GetFilter") && Bind(GetDynamicFilter, "GetDynamicFilter") &&
               Bind(DoInitBitmap, "DoInitBitmap") && Bind(FreeBitmap, "FreeBitmap") &&
               Bind(GetImageSize, "GetImageSize") && Bind(GetBmp, "GetBmp") &&
               Bind(GetFullBitmap, "GetFullBitmap") && Bind(ExtractImageRect, "ExtractImageRect") &&
               Bind(ReleaseResources, "ReleaseResources") &&
               Bind(IsGetPosAvailable, "IsGetPosAvailable") && Bind(GetPos, "GetPos") &&
               Bind(GetProxyState, "GetProxyState") && Bind(DescribeBitmap, "DescribeBitmap") &&
               Bind(DeleteBitmap, "DeleteBitmap");
    }
};

void PrintFilterTable(const char* title, const std::wstring& filter) {
    std::printf("%s\n", title);
    std::vector<std::wstring> fields;
    std::wstring field;
    for (wchar_t c : filter) {
        if (c == L',') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    if (!filter.empty()) fields.push_back(field);
    size_t pairs = 0;
    for (size_t i = 0; i + 1 < fields.size(); i += 2, ++pairs)
        std::printf("  %-32s %s\n", Narrow(fields[i]).c_str(), Narrow(fields[i + 1]).c_str());
    if (fields.size() % 2 != 0) std::printf("  %-32s (no description)\n", Narrow(fields.back()).c_str());
    std::printf("  (%zu pairs, %zu characters)\n\n", pairs, filter.size());
}

int Filters(Plugin& plugin) {
    std::vector<wchar_t> buffer(32769, L'\0');
    plugin.GetFilter(buffer.data(), static_cast<int32_t>(buffer.size()));
    PrintFilterTable("Built-in filter (GetFilter):", buffer.data());
    std::fill(buffer.begin(), buffer.end(), L'\0');
    bool flag = false;
    plugin.GetDynamicFilter(buffer.data(), buffer.size(), &flag);
    PrintFilterTable("Dynamic filter (GetDynamicFilter):", buffer.data());
    return 0;
}

const char* FormatName(uint32_t format) {
    switch (format) {
        case VLM_PIXELFORMAT_24BPP_RGB: return "24bppRGB";
        case VLM_PIXELFORMAT_32BPP_ARGB: return "32bppARGB";
        case VLM_PIXELFORMAT_16BPP_GRAYSCALE: return "16bppGrayScale";
        case VLM_PIXELFORMAT_32BPP_CMYK: return "32bppCMYK";
        default: return "unknown";
    }
}

int Info(Plugin& plugin, const std::string& narrowName, const std::wstring& file) {
    // Bands and driver names as GDAL itself reports them; the rest from the exports.
    GDALAllRegister();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    if (GDALDatasetH ds = GDALOpen(narrowName.c_str(), GA_ReadOnly)) {
        GDALDriverH driver = GDALGetDatasetDriver(ds);
        std::printf("bands:         %d\n", GDALGetRasterCount(ds));
        std::printf("driver:        %s (%s)\n", driver ? GDALGetDriverShortName(driver) : "-",
                    driver ? GDALGetDriverLongName(driver) : "-");
        GDALClose(ds);
    }
    CPLPopErrorHandler();
    bool flag = false;
    void* bmp = plugin.GetBmp(file.c_str(), &flag);
    PixelBufferInfo info{};
    if (bmp != nullptr && plugin.DescribeBitmap(bmp, &info)) {
        std::printf("size:          %u x %u\n", info.width, info.height);
        std::printf("stride:        %d\n", info.stride);
        std::printf("pixel format:  %s (%u)\n", FormatName(info.pixelFormat), info.pixelFormat);
    } else {
        std::printf("GetBmp:        failed\n");
    }
    if (bmp != nullptr) plugin.DeleteBitmap(bmp);
    // The two-colour flag comes with a bitmap; a small one, without waiting
    // for a pyramid this command has no use for.
    std::map<std::wstring, std::wstring> saved;
    {
        std::lock_guard<std::mutex> guard(settingsMutex);
        saved = settings;
        settings[L"VelmoGDALExtUseTmpFilesForProxyImages"] = L"0";
    }
    if (plugin.DoInitBitmap(file.c_str()) != nullptr) {
        const float seen[2] = {64.0f, 64.0f};
        float size[2] = {};
        bool twoColour = false, trailing = false;
        PixelBufferInfo* described = nullptr;
        plugin.GetFullBitmap(file.c_str(), nullptr, false, seen, size, &twoColour, &described,
                             &trailing);
        std::printf("two-colour:    %s\n", twoColour ? "yes" : "no");
        plugin.FreeBitmap(file.c_str());
    }
    {
        std::lock_guard<std::mutex> guard(settingsMutex);
        settings = saved;
    }
    double t[6] = {};
    const bool geo = plugin.GetPos(file.c_str(), &t[0], &t[1], &t[2], &t[3], &t[4], &t[5]);
    std::printf("georeferenced: %s\n", geo ? "yes" : "no");
    std::printf("GetPos:        %.10g %.10g %.10g %.10g %.10g %.10g\n", t[0], t[1], t[2], t[3],
                t[4], t[5]);
    return bmp != nullptr ? 0 : 1;
}

// Converts any of the four pixel formats to 8-bit RGBA for viewing.
std::vector<uint8_t> ToRgba(const PixelBufferInfo& info) {
    std::vector<uint8_t> out(size_t{info.width} * info.height * 4);
    for (uint32_t y = 0; y < info.height; ++y) {
        const uint8_t* row = info.scan0 + static_cast<size_t>(y) * static_cast<size_t>(info.stride);
        uint8_t* o = out.data() + size_t{y} * info.width * 4;
        for (uint32_t x = 0; x < info.width; ++x, o += 4) {
            switch (info.pixelFormat) {
                case VLM_PIXELFORMAT_24BPP_RGB: {
                    const uint8_t* p = row + 3 * x;
                    o[0] = p[2]; o[1] = p[1]; o[2] = p[0]; o[3] = 255;
                    break;
                }
                case VLM_PIXELFORMAT_16BPP_GRAYSCALE: {
                    const uint8_t v = row[2 * x + 1];
                    o[0] = o[1] = o[2] = v; o[3] = 255;
                    break;
                }
                case VLM_PIXELFORMAT_32BPP_CMYK: {
                    const uint8_t* p = row + 4 * x;  // K, Y, M, C
                    const int k = 255 - p[0];
                    o[0] = static_cast<uint8_t>((255 - p[3]) * k / 255);
                    o[1] = static_cast<uint8_t>((255 - p[2]) * k / 255);
                    o[2] = static_cast<uint8_t>((255 - p[1]) * k / 255);
                    o[3] = 255;
                    break;
                }
                default: {
                    const uint8_t* p = row + 4 * x;
                    o[0] = p[2]; o[1] = p[1]; o[2] = p[0]; o[3] = p[3];
                    break;
                }
            }
        }
    }
    return out;
}

struct RenderOptions {
    float display[2] = {800.0f, 600.0f};
    bool clip = false;
    float clipArea[4] = {};
    std::string output;
    bool wait = true;
};

void ShowProgress(Plugin& plugin, const std::wstring& file) {
    float progress = 0.0f;
    int state = plugin.GetProxyState(file.c_str(), &progress);
    if (state != 1 && state != 2) return;
    const auto start = std::chrono::steady_clock::now();
    while (state == 1 || state == 2) {
        const int filled = static_cast<int>(progress * 40.0f);
        std::fprintf(stderr, "\rpyramid [%-40s] %5.1f%%", std::string(filled, '#').c_str(),
                     progress * 100.0f);
        std::fflush(stderr);
        struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        state = plugin.GetProxyState(file.c_str(), &progress);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "\rpyramid [%-40s] %s in %.2f s\n", std::string(40, '#').c_str(),
                 state == 3 ? "ready" : "not built", seconds);
}

int Render(Plugin& plugin, const std::wstring& file, const RenderOptions& options) {
    if (plugin.DoInitBitmap(file.c_str()) == nullptr) {
        std::fprintf(stderr, "vlmview: DoInitBitmap failed\n");
        return 1;
    }
    float imageSize[2] = {};
    plugin.GetImageSize(file.c_str(), imageSize);
    std::printf("image:      %.0f x %.0f\n", imageSize[0], imageSize[1]);
    if (options.wait) ShowProgress(plugin, file);
    float progress = 0.0f;
    const int state = plugin.GetProxyState(file.c_str(), &progress);

    // The same request twice: the second must be a cache hit.
    float outSize[2] = {}, placement[4] = {};
    bool twoColour = false, trailing = true;
    PixelBufferInfo* info = nullptr;
    void* bitmap = nullptr;
    double micros[2] = {};
    for (int call = 0; call < 2; ++call) {
        const auto start = std::chrono::steady_clock::now();
        bitmap = options.clip ? plugin.ExtractImageRect(file.c_str(), nullptr, false,
                                                        options.display, options.clipArea, outSize,
                                                        placement, &twoColour, &info, &trailing)
                              : plugin.GetFullBitmap(file.c_str(), nullptr, false, options.display,
                                                     outSize, &twoColour, &info, &trailing);
        micros[call] = std::chrono::duration<double, std::micro>(
                           std::chrono::steady_clock::now() - start).count();
        if (bitmap == nullptr || info == nullptr) break;
    }
    int rc = 0;
    if (bitmap == nullptr || info == nullptr) {
        std::fprintf(stderr, "vlmview: the request returned no bitmap\n");
        rc = 1;
    } else {
        std::printf("bitmap:     %u x %u, stride %d, %s, two-colour %s\n", info->width,
                    info->height, info->stride, FormatName(info->pixelFormat),
                    twoColour ? "yes" : "no");
        if (options.clip) {
            std::printf("full size:  %.3f x %.3f\n", outSize[0], outSize[1]);
            std::printf("placement:  %.3f %.3f %.3f %.3f\n", placement[0], placement[1],
                        placement[2], placement[3]);
        }
        // The pyramid's levels halve the image; a bitmap at a level's scale
        // tells which one served.
        const float scaledWidth = options.clip ? outSize[0] : static_cast<float>(info->width);
        std::string path = "direct read from the dataset";
        if (state == 3) {
            for (int level = 0; level < 32; ++level) {
                const uint32_t lw = static_cast<uint32_t>(imageSize[0]) >> level;
                const uint32_t lh = static_cast<uint32_t>(imageSize[1]) >> level;
                if (lw > 0 && std::fabs(static_cast<float>(lw) - scaledWidth) < 0.5f) {
                    path = "pyramid level " + std::to_string(level) + " (" + std::to_string(lw) +
                           " x " + std::to_string(lh) + ")";
                    break;
                }
            }
        }
        std::printf("served by:  %s\n", path.c_str());
        std::printf("first call: %.1f us, second call (cache hit): %.1f us\n", micros[0],
                    micros[1]);
        if (!options.output.empty()) {
            if (!vlmview::WritePng(options.output, info->width, info->height, 4, ToRgba(*info))) {
                std::fprintf(stderr, "vlmview: cannot write %s\n", options.output.c_str());
                rc = 1;
            } else {
                std::printf("written:    %s\n", options.output.c_str());
            }
        }
    }
    plugin.FreeBitmap(file.c_str());
    return rc;
}

void Usage() {
    std::fprintf(stderr,
                 "usage: vlmview [--plugin PATH] [--set KEY=VALUE]... COMMAND\n"
                 "  filters      print the built-in and dynamic filter strings\n"
                 "  info FILE    print what the exports tell of FILE\n"
                 "  render FILE [--display WxH] [--clip X,Y,W,H] [--no-wait] [-o OUT.png]\n"
                 "               request a bitmap at a display size and write it as PNG\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "");
    std::string pluginPath = DefaultPluginPath();
    std::vector<std::string> args;
    RenderOptions render;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--display" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%fx%f", &render.display[0], &render.display[1]) != 2) {
                Usage();
                return 2;
            }
        } else if (arg == "--clip" && i + 1 < argc) {
            render.clip = std::sscanf(argv[++i], "%f,%f,%f,%f", &render.clipArea[0],
                                      &render.clipArea[1], &render.clipArea[2],
                                      &render.clipArea[3]) == 4;
            if (!render.clip) {
                Usage();
                return 2;
            }
        } else if (arg == "-o" && i + 1 < argc) {
            render.output = argv[++i];
        } else if (arg == "--no-wait") {
            render.wait = false;
        } else if (arg == "--plugin" && i + 1 < argc) {
            pluginPath = argv[++i];
        } else if (arg == "--set" && i + 1 < argc) {
            const std::string kv = argv[++i];
            const auto eq = kv.find('=');
            if (eq == std::string::npos) {
                Usage();
                return 2;
            }
            settings[Widen(kv.substr(0, eq))] = Widen(kv.substr(eq + 1));
        } else {
            args.push_back(arg);
        }
    }
    if (args.empty()) {
        Usage();
        return 2;
    }
    Plugin plugin;
    if (!plugin.Load(pluginPath)) return 1;
    plugin.InitExtDll(VLM_APIVERSION, &HostProperty);
    int rc = 2;
    if (args[0] == "filters") {
        rc = Filters(plugin);
    } else if (args[0] == "info" && args.size() == 2) {
        rc = Info(plugin, args[1], Widen(args[1]));
    } else if (args[0] == "render" && args.size() == 2) {
        rc = Render(plugin, Widen(args[1]), render);
    } else {
        Usage();
    }
    plugin.CloseExtDll();
    return rc;
}
