// A host built with Microsoft's C++ ABI (clang, no C runtime): loads
// VlmGDAL.dll with LoadLibraryW and uses the bitmaps it returns as code
// compiled against <gdiplus.h> does, many times over, with the process's
// memory watched. Any fault ends the run as a failure.
//
//   msvc_host.exe VLMGDAL.DLL ROUNDS FILE...   check every file, ROUNDS rounds each
//   msvc_host.exe VLMGDAL.DLL --provoke-fault  hand the plug-in a bogus bitmap
#include "MsvcBitmapChecks.h"
#include "VlmGDAL.h"

namespace {

// Drives the plug-in through a table of function pointers that Load fills from the DLL's exports.
// HostMain starts GDI+, initialises the plug-in and calls Round for the files: once with a report,
// then in silent warm-up rounds, then in the measured rounds between two heap readings. Round
// passes the returned bitmaps to the msvchost checks. A failed check does not stop the run but
// counts in msvchost::failures, which decides the exit code at the end.
struct Plugin {
    decltype(&::InitExtDll) initExtDll;
    decltype(&::DoInitBitmap) doInitBitmap;
    decltype(&::FreeBitmap) freeBitmap;
    decltype(&::GetImageSize) getImageSize;
    decltype(&::GetBmp) getBmp;
    decltype(&::GetFullBitmap) getFullBitmap;
    decltype(&::ExtractImageRect) extractImageRect;
    decltype(&::DescribeBitmap) describeBitmap;
    // This type is written by hand, while decltype takes the others from their declarations, so it
    // must be kept in step with the export by hand.
    void (*closeExtDll)();
};

template <typename Function>
bool Bind(HMODULE module, Function& function, const char* name) {
    // The cast gives the address whatever type the table's member has. Nothing compares it with
    // the real signature at run time, so the header must match the DLL.
    function = reinterpret_cast<Function>(GetProcAddress(module, name));
    MSVC_CHECK(function != nullptr, "no export %s", name);
    return function != nullptr;
}

bool Load(const wchar_t* path, Plugin& plugin) {
    HMODULE module = LoadLibraryW(path);
    MSVC_CHECK(module != nullptr, "LoadLibraryW error %lu", GetLastError());
    if (module == nullptr) return false;
    // The chain stops at the first missing export, so later ones are not reported. The module is
    // not unloaded, which keeps the pointers valid until the process ends.
    return Bind(module, plugin.initExtDll, "InitExtDll") &&
           Bind(module, plugin.doInitBitmap, "DoInitBitmap") &&
           Bind(module, plugin.freeBitmap, "FreeBitmap") &&
           Bind(module, plugin.getImageSize, "GetImageSize") &&
           Bind(module, plugin.getBmp, "GetBmp") &&
           Bind(module, plugin.getFullBitmap, "GetFullBitmap") &&
           Bind(module, plugin.extractImageRect, "ExtractImageRect") &&
           Bind(module, plugin.describeBitmap, "DescribeBitmap") &&
           Bind(module, plugin.closeExtDll, "?CloseExtDll@@YAXXZ");
}

bool NoSettings(const wchar_t*, wchar_t*, int32_t) { return false; }

// The pixel pointer is passed on, not the pixels, so the result is usable only while the plug-in
// keeps that buffer.
msvchost::BufferDescription Described(const PixelBufferInfo& info) {
    return {info.width, info.height, info.stride,
            static_cast<Gdiplus::PixelFormat>(info.pixelFormat), info.scan0};
}

const char* FormatName(Gdiplus::PixelFormat format) {
    switch (format) {
        case PixelFormat24bppRGB: return "24bppRGB";
        case PixelFormat32bppARGB: return "32bppARGB";
        case PixelFormat16bppGrayScale: return "16bppGrayScale";
        case msvchost::kPixelFormat32bppCMYK: return "32bppCMYK";
        default: return "other";
    }
}

// A bitmap the plug-in keeps, as described beside it. An object GDI+ refused
// to make carries the failure and is still cloned and deleted soundly.
void CheckSlotBitmap(void* object, const PixelBufferInfo* info, const char* what, bool report) {
    MSVC_CHECK(object != nullptr && info != nullptr, "%s: no bitmap", what);
    if (object == nullptr || info == nullptr) return;
    auto* bitmap = static_cast<Gdiplus::Bitmap*>(object);
    // Read before any other call on the object, so that it still tells how the creation went.
    const Gdiplus::Status created = bitmap->GetLastStatus();
    const Gdiplus::PixelFormat format = static_cast<Gdiplus::PixelFormat>(info->pixelFormat);
    if (created != Gdiplus::Ok) {
        if (report)
            msvchost::Print("  %s %s %ux%u: GDI+ refused it, status %d\n", what,
                            FormatName(format), info->width, info->height,
                            static_cast<int>(created));
        // A refusal by GDI+ is an accepted outcome; what counts as a failure is an object that no
        // longer reports it after the clone attempt.
        MSVC_CHECK(msvchost::RefusedStatus(bitmap) != Gdiplus::Ok, "%s: refused clone", what);
        return;
    }
    // The counter runs over the whole process, so the count from before tells whether this
    // bitmap's own checks added to it.
    const int before = msvchost::failures;
    msvchost::CheckOwnedBitmap(bitmap, Described(*info), what);
    if (report)
        msvchost::Print("  %s %s %ux%u stride %d: size, format, status, LockBits, Clone %s\n",
                        what, FormatName(format), info->width, info->height, info->stride,
                        msvchost::failures == before ? "right" : "WRONG");
}

// One round over one file: both slot bitmaps checked and cloned, GetBmp's
// object checked and deleted, the image registered and freed.
void Round(const Plugin& plugin, const wchar_t* file, const char* name, bool report) {
    if (report) msvchost::Print("%s\n", name);
    MSVC_CHECK(plugin.doInitBitmap(file) != nullptr, "%s: DoInitBitmap", name);
    float size[2] = {};
    plugin.getImageSize(file, size);
    const float seen[2] = {size[0], size[1]};
    float bitmapSize[2] = {};
    bool twoColour = false, trailing = false;
    PixelBufferInfo* info = nullptr;
    void* full = plugin.getFullBitmap(file, nullptr, false, seen, bitmapSize, &twoColour, &info,
                                      &trailing);
    CheckSlotBitmap(full, info, "GetFullBitmap", report);
    // Kept for the GetBmp check below, as GetBmp returns no description of its own. It is 0 when
    // the full bitmap came without one.
    Gdiplus::PixelFormat format = info != nullptr ? info->pixelFormat : 0;

    const float clip[4] = {size[0] / 4, size[1] / 4, size[0] / 2, size[1] / 2};
    float fullSize[2] = {}, placement[4] = {};
    // Cleared so that the full bitmap's description cannot pass for the part's if the call leaves
    // the pointer alone.
    info = nullptr;
    void* part = plugin.extractImageRect(file, nullptr, false, seen, clip, fullSize, placement,
                                         &twoColour, &info, &trailing);
    CheckSlotBitmap(part, info, "ExtractImageRect", report);

    bool flag = false;
    auto* described = static_cast<Gdiplus::Bitmap*>(plugin.getBmp(file, &flag));
    MSVC_CHECK(described != nullptr && flag, "%s: GetBmp", name);
    if (described != nullptr) {
        if (described->GetLastStatus() == Gdiplus::Ok) {
            // Its pixels carry nothing: only the description is checked.
            const msvchost::BufferDescription whole{static_cast<UINT>(size[0]),
                                                    static_cast<UINT>(size[1]), 0, format,
                                                    nullptr};
            msvchost::CheckDescription(described, whole, "GetBmp");
            // A clone describes the same, and reads no pixel of the placeholder.
            Gdiplus::Bitmap* clone = described->Clone();
            MSVC_CHECK(clone != nullptr, "GetBmp: Clone");
            if (clone != nullptr) {
                msvchost::CheckDescription(clone, whole, "GetBmp's clone");
                delete clone;
            }
            if (report) msvchost::Print("  GetBmp: size and format right, cloned, deleted\n");
        } else if (report) {
            msvchost::Print("  GetBmp: GDI+ refused it, status %d; deleted\n",
                            static_cast<int>(described->GetLastStatus()));
        }
        // This object belongs to the host, unlike the two slot bitmaps, which the plug-in keeps
        // and which are not deleted here.
        delete described;
    }
    MSVC_CHECK(plugin.freeBitmap(file), "%s: FreeBitmap", name);
}

struct Arguments {
    wchar_t** words;
    int count;
};

// Stops at the first character that is not a digit: "50" goes 5, then 50, and "12x" gives 12. Text
// without a leading digit gives 0, which means no measured rounds.
int Number(const wchar_t* text) {
    int value = 0;
    for (; *text >= L'0' && *text <= L'9'; ++text) value = value * 10 + (*text - L'0');
    return value;
}

// The length of -1 converts the terminator too. On failure, such as a buffer too small, the name
// becomes empty; it serves messages alone, as files are opened by their wide path.
void Narrow(const wchar_t* wide, char* narrow, int capacity) {
    if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, narrow, capacity, nullptr, nullptr) == 0)
        narrow[0] = 0;
}

}  // namespace

extern "C" void HostMain() {
    // Installed before the DLL is loaded, so that a fault in the plug-in's own start-up is
    // reported as well.
    SetUnhandledExceptionFilter(msvchost::ReportFault);
    Arguments arguments{nullptr, 0};
    arguments.words = CommandLineToArgvW(GetCommandLineW(), &arguments.count);
    if (arguments.words == nullptr || arguments.count < 3) {
        msvchost::Print("usage: msvc_host VLMGDAL.DLL ROUNDS FILE... | --provoke-fault\n");
        ExitProcess(2);
    }
    Plugin plugin{};
    if (!Load(arguments.words[1], plugin)) ExitProcess(1);

    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    MSVC_CHECK(Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok, "GdiplusStartup");
    MSVC_CHECK(plugin.initExtDll(VLM_APIVERSION, NoSettings) == VLM_APIVERSION, "InitExtDll");

    if (lstrcmpW(arguments.words[2], L"--provoke-fault") == 0) {
        // An object at an address nobody mapped: the plug-in faults reading
        // it, and the fault must be reported as one.
        PixelBufferInfo info;
        plugin.describeBitmap(reinterpret_cast<const void*>(0x8), &info);
        msvchost::Print("no fault\n");
        // Reached only when the call returned, so an exit code of 0 here means that the expected
        // fault did not occur.
        ExitProcess(0);
    }

    const int rounds = Number(arguments.words[2]);
    // A UTF-16 unit takes at most three bytes in UTF-8; a surrogate pair takes four for its two
    // units.
    char name[MAX_PATH * 3];
    for (int i = 3; i < arguments.count; ++i) {
        Narrow(arguments.words[i], name, sizeof name);
        Round(plugin, arguments.words[i], name, true);
    }
    // Warm-up: GDAL's caches and the runtimes' heaps settle in the first rounds.
    for (int round = 0; round < 20; ++round)
        for (int i = 3; i < arguments.count; ++i) Round(plugin, arguments.words[i], name, false);
    const SIZE_T heapBefore = msvchost::HeapBytesInUse();
    const SIZE_T pagefileBefore = msvchost::PrivateBytes();
    for (int round = 0; round < rounds; ++round)
        for (int i = 3; i < arguments.count; ++i) Round(plugin, arguments.words[i], name, false);
    const SIZE_T heapAfter = msvchost::HeapBytesInUse();
    const SIZE_T pagefileAfter = msvchost::PrivateBytes();
    // Round deletes one GetBmp object and, when GDI+ refuses none, three clones: 100 rounds over 2
    // files make 200 objects and 600 clones.
    const int objects = rounds * (arguments.count - 3);
    msvchost::Print("memory over %d rounds (%d GetBmp deletes, %d clone deletes): heap in use "
                    "%lu -> %lu bytes, committed %lu -> %lu KiB\n",
                    rounds, objects, 3 * objects, static_cast<unsigned long>(heapBefore),
                    static_cast<unsigned long>(heapAfter),
                    static_cast<unsigned long>(pagefileBefore / 1024),
                    static_cast<unsigned long>(pagefileAfter / 1024));
    // Less than one leaked 24-byte object per round of one file.
    const SIZE_T allowed = static_cast<SIZE_T>(objects) * 24 / 2;
    // With 200 rounds over one file the limit is 2400 bytes, while a 24-byte leak in every round
    // would add 4800. Adding to heapBefore instead of subtracting it keeps a shrunken heap from
    // wrapping the unsigned difference. Committed memory is printed but not judged.
    MSVC_CHECK(heapAfter <= heapBefore + allowed, "heap grew by %lu bytes (allowed %lu)",
               static_cast<unsigned long>(heapAfter - heapBefore),
               static_cast<unsigned long>(allowed));

    // The plug-in closes first, because GDI+ objects must not be used or deleted after
    // GdiplusShutdown.
    plugin.closeExtDll();
    Gdiplus::GdiplusShutdown(token);
    msvchost::Print(msvchost::failures == 0 ? "PASS\n" : "FAILED: %d checks\n", msvchost::failures);
    ExitProcess(msvchost::failures == 0 ? 0 : 1);
}
