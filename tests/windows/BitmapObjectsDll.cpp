// A DLL of the bitmap objects alone, for the Microsoft-ABI host that checks
// them without the rest of the plug-in.
#include "bitmap/GdiplusBitmap.h"

extern "C" __declspec(dllexport) void* MakeBitmap(int32_t width, int32_t height, int32_t stride,
                                                  int32_t format, uint8_t* scan0) {
    return new Gdiplus::Bitmap(width, height, stride, format, scan0);
}

// The platform's fault countdowns: GdipAlloc and GDI+ not started.
extern "C" __declspec(dllexport) void ArmFaults(int64_t allocations, int64_t creations) {
    vlm::detail::SetGdipAllocFailAfter(allocations);
    vlm::detail::SetGdipCreateFailAfter(creations);
}
