// vlmcycles: memory and handles of a host that loads the plug-in, uses one
// image, calls CloseExtDll and unloads it, again and again; and the same for
// GDAL alone. It does not link GDAL, so that GDAL goes with the plug-in.
//
//   vlmcycles plugin PLUGIN IMAGE N     N cycles of load, handshake, one picture, close, unload
//   vlmcycles gdal GDAL-LIBRARY N       N cycles of load, GDALAllRegister, unload
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
// windows.h first: GDI+ and psapi need its types.
#include <gdiplus.h>
#include <psapi.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "Plugin.h"

namespace {

bool Unload(void* handle) {
#ifdef _WIN32
    return FreeLibrary(static_cast<HMODULE>(handle)) != FALSE;
#else
    return dlclose(handle) == 0;
#endif
}

struct Usage {
    double memoryMiB;
    long handles;
};

Usage CurrentUsage() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(),
                         reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
    DWORD handles = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles);
    return {counters.PrivateUsage / 1048576.0, static_cast<long>(handles)};
#else
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    long handles = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (readdir(fds) != nullptr) ++handles;
        closedir(fds);
    }
    return {resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0, handles};
#endif
}

void Report(int cycle, const Usage& first, const Usage& now) {
    std::printf("after %5d cycles: memory %+.2f MiB, handles %+ld\n", cycle,
                now.memoryMiB - first.memoryMiB, now.handles - first.handles);
}

int Cycles(const std::string& pluginPath, const std::string& image, int count) {
    // An ASCII path (the cycles use one image).
    const std::wstring name(image.begin(), image.end());
    Usage first{};
    for (int cycle = 0; cycle <= count; ++cycle) {
        vlmview::Plugin plugin;
        if (!plugin.Load(pluginPath) ||
            plugin.InitExtDll(VLM_APIVERSION, &vlmview::HostProperty) != 20071111u)
            return 1;
        if (plugin.DoInitBitmap(name.c_str()) == nullptr) return 1;
        const float seen[2] = {300.0f, 200.0f};
        float size[2] = {};
        bool twoColour = false, trailing = false;
        PixelBufferInfo* info = nullptr;
        if (plugin.GetFullBitmap(name.c_str(), nullptr, false, seen, size, &twoColour, &info,
                                 &trailing) == nullptr)
            return 1;
        plugin.FreeBitmap(name.c_str());
        plugin.CloseExtDll();
        Unload(plugin.handle);
        // The first cycle loads what stays for the process (GDAL's DLL on
        // Linux, the runtime's own): measured from after it.
        if (cycle == 0) first = CurrentUsage();
        if (cycle > 0 && cycle % (count / 5 > 0 ? count / 5 : 1) == 0)
            Report(cycle, first, CurrentUsage());
    }
    return 0;
}

int GdalCycles(const std::string& gdalPath, int count) {
    Usage first{};
    for (int cycle = 0; cycle <= count; ++cycle) {
#ifdef _WIN32
        HMODULE gdal = LoadLibraryExW(vlmview::Widen(gdalPath).c_str(), nullptr,
                                      LOAD_WITH_ALTERED_SEARCH_PATH);
        if (gdal == nullptr) return 1;
        auto allRegister = reinterpret_cast<void (*)()>(
            reinterpret_cast<void*>(GetProcAddress(gdal, "GDALAllRegister")));
        if (allRegister != nullptr) allRegister();
        FreeLibrary(gdal);
#else
        void* gdal = dlopen(gdalPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (gdal == nullptr) return 1;
        auto allRegister = reinterpret_cast<void (*)()>(dlsym(gdal, "GDALAllRegister"));
        if (allRegister != nullptr) allRegister();
        dlclose(gdal);
#endif
        if (cycle == 0) first = CurrentUsage();
        if (cycle > 0 && cycle % (count / 5 > 0 ? count / 5 : 1) == 0)
            Report(cycle, first, CurrentUsage());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: vlmcycles plugin PLUGIN IMAGE N | gdal GDAL-LIBRARY N\n");
        return 2;
    }
    const std::string command = argv[1];
    if (command == "gdal") return GdalCycles(argv[2], argc > 3 ? std::atoi(argv[3]) : 100);
    if (command != "plugin" || argc < 4) return 2;
#ifdef _WIN32
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartup(&token, &input, nullptr);
#endif
    return Cycles(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 1000);
}
