// vlmview: a substitute host. It loads VlmGDAL.so with dlopen as a CAD host
// would, answers the library's settings from --set options, and prints what
// the exports answer.
#include <dlfcn.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "VlmGDAL.h"

namespace {

std::map<std::wstring, std::wstring> settings;

bool HostProperty(const wchar_t* key, wchar_t* value, int32_t capacity) {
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

int Info(Plugin& plugin, const std::wstring& file) {
    bool flag = false;
    void* bmp = plugin.GetBmp(file.c_str(), &flag);
    PixelBufferInfo info{};
    if (bmp != nullptr && plugin.DescribeBitmap(bmp, &info)) {
        std::printf("size:          %u x %u\n", info.width, info.height);
        std::printf("stride:        %d\n", info.stride);
        std::printf("pixel format:  %u\n", info.pixelFormat);
    } else {
        std::printf("GetBmp:        failed\n");
    }
    if (bmp != nullptr) plugin.DeleteBitmap(bmp);
    double t[6] = {};
    const bool geo = plugin.GetPos(file.c_str(), &t[0], &t[1], &t[2], &t[3], &t[4], &t[5]);
    std::printf("georeferenced: %s\n", geo ? "yes" : "no");
    std::printf("GetPos:        %.10g %.10g %.10g %.10g %.10g %.10g\n", t[0], t[1], t[2], t[3],
                t[4], t[5]);
    return bmp != nullptr ? 0 : 1;
}

void Usage() {
    std::fprintf(stderr,
                 "usage: vlmview [--plugin PATH] [--set KEY=VALUE]... COMMAND\n"
                 "  filters      print the built-in and dynamic filter strings\n"
                 "  info FILE    print what the exports tell of FILE\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "");
    std::string pluginPath = VLM_DEFAULT_PLUGIN;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--plugin" && i + 1 < argc) {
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
        rc = Info(plugin, Widen(args[1]));
    } else {
        Usage();
    }
    plugin.CloseExtDll();
    return rc;
}
