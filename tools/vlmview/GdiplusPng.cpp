// GDI+ start-up and PNG saving through GDI+'s encoder (Windows only).
#include "GdiplusPng.h"

#include <windows.h>
#include <gdiplus.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "Plugin.h"

namespace vlmview {
namespace {

// GDI+'s built-in PNG encoder ("image/png").
const CLSID kPngEncoder = {0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};

}  // namespace

GdiplusSession::GdiplusSession() {
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok) token_ = token;
}

GdiplusSession::~GdiplusSession() {
    if (token_ != 0) Gdiplus::GdiplusShutdown(static_cast<ULONG_PTR>(token_));
}

bool SaveWithGdiplus(void* bitmap, const PixelBufferInfo& info, const std::string& path,
                     std::string* how) {
    const std::wstring wide = Widen(path);
    // Only non-virtual members: their code is inlined here and reads the
    // object's data, which both compilers lay out alike. The plug-in's
    // objects are deleted and cloned through its own exports.
    auto* image = static_cast<Gdiplus::Image*>(bitmap);
    if (image->Save(wide.c_str(), &kPngEncoder, nullptr) == Gdiplus::Ok) {
        *how = "GDI+ PNG encoder";
        return true;
    }
    const int channels = ViewChannels(info.pixelFormat);
    std::vector<uint8_t> pixels = ToViewPixels(info, channels);
    // GDI+ wants blue first.
    for (size_t i = 0; i + 2 < pixels.size(); i += static_cast<size_t>(channels))
        std::swap(pixels[i], pixels[i + 2]);
    const INT stride = static_cast<INT>((info.width * channels + 3) / 4 * 4);
    std::vector<BYTE> rows(static_cast<size_t>(stride) * info.height);
    for (uint32_t y = 0; y < info.height; ++y)
        std::copy_n(pixels.data() + size_t{y} * info.width * channels, info.width * channels,
                    rows.data() + size_t{y} * stride);
    Gdiplus::Bitmap converted(static_cast<INT>(info.width), static_cast<INT>(info.height), stride,
                              channels == 4 ? PixelFormat32bppARGB : PixelFormat24bppRGB,
                              rows.data());
    *how = "converted to RGB, then GDI+ PNG encoder";
    return converted.Save(wide.c_str(), &kPngEncoder, nullptr) == Gdiplus::Ok;
}

}  // namespace vlmview
