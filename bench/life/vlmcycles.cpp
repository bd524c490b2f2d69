// vlmcycles: memory and handles of a host that loads the plug-in, uses one
// image, calls CloseExtDll and unloads it, again and again; and the same for
// GDAL alone. It does not link GDAL, so that GDAL goes with the plug-in.
//
//   vlmcycles plugin PLUGIN IMAGE N     N cycles of load, handshake, one picture, close, unload
//                                       (IMAGE "-": no image, the handshake and tear-down alone;
//                                       "--": loaded and unloaded only;
//                                       then "threads": each cycle on a new thread;
//                                       "flat": fail unless, after the last cycle, the lowest
//                                       free TLS index and the handle slot are those after
//                                       the first, since each cycle gives back what it took;
//                                       with "threads" the thread just ended may still hold
//                                       a handle slot under Wine)
//   vlmcycles gdal GDAL-LIBRARY N [STEPS [IMAGE]]   N cycles of load, the handshake's
//                                       GDAL calls in STEPS (default r: GDALAllRegister), unload
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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
    // Wine reports no private usage; the page-file commit counts the same.
    const SIZE_T committed = counters.PrivateUsage != 0 ? counters.PrivateUsage
                                                       : counters.PagefileUsage;
    return {committed / 1048576.0, static_cast<long>(handles)};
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

// The lowest free thread-local storage index (Windows; -1 elsewhere): its
// growth shows indexes that unloaded code kept, of which a process has 1,088.
long FreeTlsIndex() {
#ifdef _WIN32
    const DWORD index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES) return -2;
    TlsFree(index);
    return static_cast<long>(index);
#else
    return -1;
#endif
}

// The slot a new handle takes (Windows; -1 elsewhere): Wine gives a new
// handle the lowest free slot of the process's table and counts no handles
// (GetProcessHandleCount gives 0), so its growth shows handles kept.
long FreeHandleSlot() {
#ifdef _WIN32
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return -2;
    const long slot = static_cast<long>(reinterpret_cast<uintptr_t>(event) / 4);
    CloseHandle(event);
    return slot;
#else
    return -1;
#endif
}

void Report(int cycle, const Usage& first, const Usage& now) {
    std::printf("after %5d cycles: memory %+.2f MiB (%.1f), handles %+ld (%ld), lowest free "
                "TLS index %ld, handle slot %ld\n",
                cycle, now.memoryMiB - first.memoryMiB, now.memoryMiB,
                now.handles - first.handles, now.handles, FreeTlsIndex(), FreeHandleSlot());
}

int Cycles(const std::string& pluginPath, const std::string& image, int count,
           bool freshThreads, bool flat) {
    // An ASCII path (the cycles use one image).
    const std::wstring name(image.begin(), image.end());
    Usage first{};
    long firstTlsIndex = 0, firstHandleSlot = 0;
    for (int cycle = 0; cycle <= count; ++cycle) {
      int status = 0;
      // With `freshThreads` each cycle runs on a thread of its own, which
      // ends with it (and takes its per-thread state along).
      auto one = [&] {
        vlmview::Plugin plugin;
        if (!plugin.Load(pluginPath)) {
            std::printf("the plug-in does not load\n");
            status = 1;
            return;
        }
        // "--": the library loaded and unloaded, nothing called.
        if (image == "--") {
            plugin.Unload();
            return;
        }
        if (plugin.InitExtDll(VLM_APIVERSION, &vlmview::HostProperty) != 20071111u) {
            std::printf("InitExtDll failed\n");
            status = 1;
            return;
        }
        // "-": the handshake and the tear-down alone.
        if (image != "-") {
            if (plugin.DoInitBitmap(name.c_str()) == nullptr) {
                std::printf("DoInitBitmap failed\n");
                status = 1;
                return;
            }
            const float seen[2] = {300.0f, 200.0f};
            float size[2] = {};
            bool twoColour = false, trailing = false;
            PixelBufferInfo* info = nullptr;
            if (plugin.GetFullBitmap(name.c_str(), nullptr, false, seen, size, &twoColour,
                                     &info, &trailing) == nullptr) {
                std::printf("GetFullBitmap failed\n");
                status = 1;
                return;
            }
            plugin.FreeBitmap(name.c_str());
        }
        plugin.CloseExtDll();
        plugin.Unload();
#ifdef _WIN32
        if (cycle == 0)
            std::printf("after the first unload: the plug-in %s, GDAL %s\n",
                        GetModuleHandleW(vlmview::Widen(pluginPath).c_str()) ? "stays loaded" : "unloaded",
                        GetModuleHandleW(L"libgdal-32.dll") ? "stays loaded" : "unloaded");
#endif
      };
      if (freshThreads) {
          std::thread(one).join();
      } else {
          one();
      }
      if (status != 0) {
          std::printf("cycle %d failed\n", cycle);
          return status;
      }
        // The first cycle loads what stays for the process (GDAL's DLL on
        // Linux, the runtime's own): measured from after it.
        if (cycle == 0) {
            first = CurrentUsage();
            firstTlsIndex = FreeTlsIndex();
            firstHandleSlot = FreeHandleSlot();
            Report(0, first, first);
        }
        if (cycle > 0 && cycle % (count / 5 > 0 ? count / 5 : 1) == 0)
            Report(cycle, first, CurrentUsage());
    }
    if (flat && (FreeTlsIndex() != firstTlsIndex || FreeHandleSlot() != firstHandleSlot)) {
        std::printf("not flat: lowest free TLS index %ld, handle slot %ld after the first cycle\n",
                    firstTlsIndex, firstHandleSlot);
        return 1;
    }
    return 0;
}

// Calls of the plug-in's handshake made on GDAL alone, chosen by `steps`
// (letters): r GDALAllRegister, d GDAL_DATA set, p PROJ search paths set,
// e error handler set and taken back, m every driver's metadata read, o a
// dataset opened and closed (`image`).
int GdalCycles(const std::string& gdalPath, int count, const std::string& steps,
               const std::string& image) {
    Usage first{};
    for (int cycle = 0; cycle <= count; ++cycle) {
#ifdef _WIN32
        HMODULE gdal = LoadLibraryExW(vlmview::Widen(gdalPath).c_str(), nullptr,
                                      LOAD_WITH_ALTERED_SEARCH_PATH);
        if (gdal == nullptr) return 1;
        auto symbol = [gdal](const char* name) {
            return reinterpret_cast<void*>(GetProcAddress(gdal, name));
        };
#else
        void* gdal = dlopen(gdalPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (gdal == nullptr) return 1;
        auto symbol = [gdal](const char* name) { return dlsym(gdal, name); };
#endif
        auto has = [&steps](char c) { return steps.find(c) != std::string::npos; };
        if (has('d'))
            reinterpret_cast<void (*)(const char*, const char*)>(symbol("CPLSetConfigOption"))(
                "GDAL_DATA", std::getenv("VLM_GDAL_DATA") ? std::getenv("VLM_GDAL_DATA") : "share/gdal");
        if (has('p')) {
            const char* paths[] = {std::getenv("VLM_PROJ_DATA") ? std::getenv("VLM_PROJ_DATA") : "share/proj", nullptr};
            reinterpret_cast<void (*)(const char* const*)>(symbol("OSRSetPROJSearchPaths"))(paths);
        }
        if (has('r')) reinterpret_cast<void (*)()>(symbol("GDALAllRegister"))();
        if (has('e')) {
#ifdef _WIN32
            using Handler = void*(__stdcall*)(void*);
#else
            using Handler = void* (*)(void*);
#endif
            auto set = reinterpret_cast<Handler>(symbol("CPLSetErrorHandler"));
            void* previous = set(symbol("CPLQuietErrorHandler"));
            set(previous);
        }
        if (has('m')) {
            auto countDrivers = reinterpret_cast<int (*)()>(symbol("GDALGetDriverCount"));
            auto driver = reinterpret_cast<void* (*)(int)>(symbol("GDALGetDriver"));
            auto metadata = reinterpret_cast<char** (*)(void*, const char*)>(symbol("GDALGetMetadata"));
            for (int i = 0; i < countDrivers(); ++i) metadata(driver(i), nullptr);
        }
        if (has('o')) {
            auto open = reinterpret_cast<void* (*)(const char*, int)>(symbol("GDALOpen"));
            auto close = reinterpret_cast<void (*)(void*)>(symbol("GDALClose"));
            if (void* ds = open(image.c_str(), 0)) close(ds);
        }
#ifdef _WIN32
        FreeLibrary(gdal);
#else
        dlclose(gdal);
#endif
        if (cycle == 0) {
            first = CurrentUsage();
            Report(0, first, first);
        }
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
    // VLM_KEEP_GDAL names GDAL's DLL for a host that keeps GDAL loaded
    // itself: what remains per cycle is then the rest's alone.
#ifdef _WIN32
    if (const char* keep = std::getenv("VLM_KEEP_GDAL"))
        LoadLibraryExW(vlmview::Widen(keep).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
#else
    if (const char* keep = std::getenv("VLM_KEEP_GDAL")) dlopen(keep, RTLD_NOW | RTLD_GLOBAL);
#endif
    if (command == "gdal")
        return GdalCycles(argv[2], argc > 3 ? std::atoi(argv[3]) : 100, argc > 4 ? argv[4] : "r",
                          argc > 5 ? argv[5] : "");
    if (command != "plugin" || argc < 4) return 2;
#ifdef _WIN32
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartup(&token, &input, nullptr);
#endif
    bool threads = false, flat = false;
    for (int i = 5; i < argc; ++i) {
        threads = threads || std::string(argv[i]) == "threads";
        flat = flat || std::string(argv[i]) == "flat";
    }
    return Cycles(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 1000, threads, flat);
}
