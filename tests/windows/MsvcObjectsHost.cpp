// A host built with Microsoft's C++ ABI (clang, no C runtime) using the bitmap
// objects of BitmapObjects.dll as <gdiplus.h> code does: members inline,
// Clone and delete through the virtual table, many times over with the
// process's memory watched.
#include "MsvcBitmapChecks.h"

namespace {

using MakeBitmapFunction = void* (*)(INT, INT, INT, INT, BYTE*);
using ArmFaultsFunction = void (*)(LONGLONG, LONGLONG);

struct Format {
    const char* name;
    Gdiplus::PixelFormat format;
};
const Format kFormats[] = {{"24bppRGB", PixelFormat24bppRGB},
                           {"32bppARGB", PixelFormat32bppARGB},
                           {"16bppGrayScale", PixelFormat16bppGrayScale},
                           {"32bppCMYK", msvchost::kPixelFormat32bppCMYK}};

constexpr UINT kWidth = 37;
constexpr UINT kHeight = 11;
constexpr INT kStride = 37 * 4;  // room for every format, a multiple of 4
BYTE pixels[kStride * kHeight];

// One round for one format: made, checked, written to, cloned, deleted.
// Returns the creation status.
Gdiplus::Status Round(MakeBitmapFunction makeBitmap, const Format& format, bool report) {
    auto* bitmap = static_cast<Gdiplus::Bitmap*>(
        makeBitmap(kWidth, kHeight, kStride, format.format, pixels));
    MSVC_CHECK(bitmap != nullptr, "%s: no object", format.name);
    if (bitmap == nullptr) return Gdiplus::GenericError;
    const Gdiplus::Status created = bitmap->GetLastStatus();
    if (created != Gdiplus::Ok) {
        if (report) msvchost::Print("%s: GDI+ refuses the bitmap, status %d\n", format.name, created);
        MSVC_CHECK(msvchost::RefusedStatus(bitmap) != Gdiplus::Ok, "%s", format.name);
        delete bitmap;
        return created;
    }
    const msvchost::BufferDescription buffer{kWidth, kHeight, kStride, format.format, pixels};
    const int failuresBefore = msvchost::failures;
    msvchost::CheckOwnedBitmap(bitmap, buffer, format.name);
    if (report) {
        // What GDI+ itself does with the format beyond locking it: drawing
        // it and reading a pixel (recorded, not required).
        Gdiplus::Bitmap canvas(static_cast<INT>(kWidth), static_cast<INT>(kHeight),
                               PixelFormat32bppARGB);
        Gdiplus::Graphics* graphics = Gdiplus::Graphics::FromImage(&canvas);
        const Gdiplus::Status drawn =
            graphics != nullptr ? graphics->DrawImage(bitmap, 0, 0) : Gdiplus::GenericError;
        delete graphics;
        Gdiplus::Color colour;
        const Gdiplus::Status read = bitmap->GetPixel(1, 0, &colour);
        bitmap->GetLastStatus();
        msvchost::Print("%s: GDI+ makes the bitmap; size, format, LockBits and Clone %s; "
                        "DrawImage status %d, GetPixel status %d\n",
                        format.name, msvchost::failures == failuresBefore ? "right" : "WRONG",
                        static_cast<int>(drawn), static_cast<int>(read));
    }
    // A later write into the buffer is what the object shows.
    pixels[kStride + 5] ^= 0x5A;
    msvchost::SamePixels(bitmap, buffer, format.name);
    delete bitmap;
    return created;
}

}  // namespace

extern "C" void HostMain() {
    SetUnhandledExceptionFilter(msvchost::ReportFault);
    for (UINT i = 0; i < sizeof pixels; ++i) pixels[i] = static_cast<BYTE>(i * 13 + 7);

    HMODULE objects = LoadLibraryW(L"BitmapObjects.dll");
    MSVC_CHECK(objects != nullptr, "LoadLibraryW error %lu", GetLastError());
    if (objects == nullptr) ExitProcess(1);
    auto makeBitmap = reinterpret_cast<MakeBitmapFunction>(GetProcAddress(objects, "MakeBitmap"));
    auto armFaults = reinterpret_cast<ArmFaultsFunction>(GetProcAddress(objects, "ArmFaults"));
    MSVC_CHECK(makeBitmap != nullptr && armFaults != nullptr, "exports");
    if (makeBitmap == nullptr || armFaults == nullptr) ExitProcess(1);

    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    MSVC_CHECK(Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok, "GdiplusStartup");

    for (const Format& format : kFormats) Round(makeBitmap, format, true);

    // GDI+ not started, as the plug-in's fault countdown stands in for it: an
    // object without a native image and GdiplusNotInitialized. GdipAlloc failing: null.
    armFaults(-1, 0);
    auto* refused = static_cast<Gdiplus::Bitmap*>(
        makeBitmap(kWidth, kHeight, kStride, PixelFormat24bppRGB, pixels));
    MSVC_CHECK(refused != nullptr, "refused creation yields an object");
    if (refused != nullptr) {
        MSVC_CHECK(refused->GetLastStatus() == Gdiplus::GdiplusNotInitialized, "status");
        MSVC_CHECK(refused->GetWidth() == 0, "no native image, no width");
        MSVC_CHECK(msvchost::RefusedStatus(refused) != Gdiplus::Ok, "clone of a refused object");
        delete refused;
    }
    armFaults(0, -1);
    MSVC_CHECK(makeBitmap(kWidth, kHeight, kStride, PixelFormat24bppRGB, pixels) == nullptr,
               "GdipAlloc failing yields null");
    armFaults(-1, -1);

    // Memory over many rounds: a destructor in the wrong slot, a leaked
    // object or native image shows as growth.
    for (int i = 0; i < 200; ++i)
        for (const Format& format : kFormats) Round(makeBitmap, format, false);
    const SIZE_T heapBefore = msvchost::HeapBytesInUse();
    const SIZE_T privateBefore = msvchost::PrivateBytes();
    constexpr int kRounds = 5000;
    for (int i = 0; i < kRounds; ++i)
        for (const Format& format : kFormats) Round(makeBitmap, format, false);
    const SIZE_T heapAfter = msvchost::HeapBytesInUse();
    const SIZE_T privateAfter = msvchost::PrivateBytes();
    msvchost::Print("memory over %d rounds of 4 objects and their clones: heap in use %lu -> %lu bytes, "
                    "private %lu -> %lu KiB\n",
                    kRounds, static_cast<unsigned long>(heapBefore),
                    static_cast<unsigned long>(heapAfter),
                    static_cast<unsigned long>(privateBefore / 1024),
                    static_cast<unsigned long>(privateAfter / 1024));
    // One leaked 24-byte object per round would be 120,000 bytes.
    MSVC_CHECK(heapAfter <= heapBefore + 16 * 1024, "heap grew by %lu bytes",
               static_cast<unsigned long>(heapAfter - heapBefore));

    Gdiplus::GdiplusShutdown(token);
    msvchost::Print(msvchost::failures == 0 ? "PASS\n" : "FAILED: %d checks\n", msvchost::failures);
    ExitProcess(msvchost::failures == 0 ? 0 : 1);
}
