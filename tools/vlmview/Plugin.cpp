// Binding of the plug-in's exports, the host settings callback and the
// conversion of bitmaps to RGBA for PNG output.
#include "Plugin.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace vlmview {

std::map<std::wstring, std::wstring>& Settings() {
    static std::map<std::wstring, std::wstring> settings;
    return settings;
}

std::mutex& SettingsMutex() {
    static std::mutex mutex;
    return mutex;
}

bool HostProperty(const wchar_t* key, wchar_t* value, int32_t capacity) {
    std::lock_guard<std::mutex> guard(SettingsMutex());
    const auto it = Settings().find(key);
    if (it == Settings().end() || capacity <= 0) return false;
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

namespace {

#ifdef _WIN32
// The C++ name of CloseExtDll as the DLL exports it (an MSVC host's import).
constexpr const char* kCloseExtDllSymbol = "?CloseExtDll@@YAXXZ";

template <typename F>
bool Bind(void* handle, F& fn, const char* name) {
    fn = reinterpret_cast<F>(
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name)));
#else
constexpr const char* kCloseExtDllSymbol = "_Z11CloseExtDllv";

template <typename F>
bool Bind(void* handle, F& fn, const char* name) {
    fn = reinterpret_cast<F>(dlsym(handle, name));
#endif
    if (fn == nullptr) std::fprintf(stderr, "vlmview: missing export %s\n", name);
    return fn != nullptr;
}

}  // namespace

bool Plugin::Load(const std::string& path) {
#ifdef _WIN32
    const std::wstring widePath = Widen(path);
    // Altered search path: the DLLs beside the plug-in (GDAL's) are found first.
    handle = LoadLibraryExW(widePath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle == nullptr) {
        std::fprintf(stderr, "vlmview: cannot load %s: error %lu\n", path.c_str(),
                     static_cast<unsigned long>(GetLastError()));
        return false;
    }
#else
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "vlmview: cannot load %s: %s\n", path.c_str(), dlerror());
        return false;
    }
#endif
    void* h = handle;
    return Bind(h, InitExtDll, "InitExtDll") && Bind(h, CloseExtDll, kCloseExtDllSymbol) &&
           Bind(h, GetFilter, "GetFilter") && Bind(h, GetDynamicFilter, "GetDynamicFilter") &&
           Bind(h, DoInitBitmap, "DoInitBitmap") && Bind(h, FreeBitmap, "FreeBitmap") &&
           Bind(h, GetImageSize, "GetImageSize") && Bind(h, GetBmp, "GetBmp") &&
           Bind(h, GetFullBitmap, "GetFullBitmap") &&
           Bind(h, ExtractImageRect, "ExtractImageRect") &&
           Bind(h, ReleaseResources, "ReleaseResources") &&
           Bind(h, IsGetPosAvailable, "IsGetPosAvailable") && Bind(h, GetPos, "GetPos") &&
           Bind(h, GetProxyState, "GetProxyState") &&
           Bind(h, GetLastBitmapSource, "GetLastBitmapSource") &&
           Bind(h, DescribeBitmap, "DescribeBitmap") && Bind(h, DeleteBitmap, "DeleteBitmap");
}

bool Plugin::Unload() {
    if (handle == nullptr) return false;
#ifdef _WIN32
    const bool unloaded = FreeLibrary(static_cast<HMODULE>(handle)) != FALSE;
#else
    const bool unloaded = dlclose(handle) == 0;
#endif
    handle = nullptr;
    return unloaded;
}

std::string SourceName(int32_t source, const uint32_t level[2]) {
    switch (source) {
        case kSourceCachedSlot: return "cached bitmap";
        case kSourcePyramidLevel:
            return "pyramid level " + std::to_string(level[0]) + " x " + std::to_string(level[1]);
        case kSourceDirectRead: return "direct read from the dataset";
        default: return "unknown";
    }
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

int ViewChannels(uint32_t format) { return format == VLM_PIXELFORMAT_32BPP_ARGB ? 4 : 3; }

std::vector<uint8_t> ToViewPixels(const PixelBufferInfo& info, int channels) {
    const size_t step = static_cast<size_t>(channels);
    std::vector<uint8_t> out(size_t{info.width} * info.height * step);
    uint8_t pixel[4] = {0, 0, 0, 255};
    for (uint32_t y = 0; y < info.height; ++y) {
        const uint8_t* row = info.scan0 + static_cast<size_t>(y) * static_cast<size_t>(info.stride);
        uint8_t* o = out.data() + size_t{y} * info.width * step;
        for (uint32_t x = 0; x < info.width; ++x, o += step) {
            switch (info.pixelFormat) {
                case VLM_PIXELFORMAT_24BPP_RGB: {
                    const uint8_t* p = row + 3 * x;
                    pixel[0] = p[2]; pixel[1] = p[1]; pixel[2] = p[0]; pixel[3] = 255;
                    break;
                }
                case VLM_PIXELFORMAT_16BPP_GRAYSCALE: {
                    const uint8_t v = row[2 * x + 1];
                    pixel[0] = pixel[1] = pixel[2] = v; pixel[3] = 255;
                    break;
                }
                case VLM_PIXELFORMAT_32BPP_CMYK: {
                    const uint8_t* p = row + 4 * x;  // K, Y, M, C
                    const int k = 255 - p[0];
                    pixel[0] = static_cast<uint8_t>((255 - p[3]) * k / 255);
                    pixel[1] = static_cast<uint8_t>((255 - p[2]) * k / 255);
                    pixel[2] = static_cast<uint8_t>((255 - p[1]) * k / 255);
                    pixel[3] = 255;
                    break;
                }
                default: {
                    const uint8_t* p = row + 4 * x;
                    pixel[0] = p[2]; pixel[1] = p[1]; pixel[2] = p[0]; pixel[3] = p[3];
                    break;
                }
            }
            std::memcpy(o, pixel, step);
        }
    }
    return out;
}

}  // namespace vlmview
