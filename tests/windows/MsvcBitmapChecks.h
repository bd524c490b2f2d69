// Checks a Microsoft-ABI host makes on a Gdiplus::Bitmap it was handed: size,
// format and status through <gdiplus.h>'s inline members, pixels through
// LockBits against the buffer the plug-in describes, Clone and delete through
// the virtual table.
#pragma once

#include "MsvcRuntime.h"

namespace msvchost {

// (15 | (32 << 8)) as Microsoft's SDK defines it; mingw-w64's header lacks it.
constexpr Gdiplus::PixelFormat kPixelFormat32bppCMYK = 8207;

// What the plug-in says the object stands over (its PixelBufferInfo).
struct BufferDescription {
    UINT width;
    UINT height;
    INT stride;
    Gdiplus::PixelFormat pixelFormat;
    const BYTE* scan0;
};

inline UINT BytesPerPixel(Gdiplus::PixelFormat format) {
    return format == PixelFormat24bppRGB ? 3 : format == PixelFormat16bppGrayScale ? 2 : 4;
}

// The rows GDI+ shows equal the described buffer byte for byte.
inline bool SamePixels(Gdiplus::Bitmap* bitmap, const BufferDescription& buffer,
                       const char* what) {
    Gdiplus::Rect whole(0, 0, static_cast<INT>(buffer.width), static_cast<INT>(buffer.height));
    Gdiplus::BitmapData data;
    const Gdiplus::Status status =
        bitmap->LockBits(&whole, Gdiplus::ImageLockModeRead, buffer.pixelFormat, &data);
    MSVC_CHECK(status == Gdiplus::Ok, "%s: LockBits status %d", what, static_cast<int>(status));
    if (status != Gdiplus::Ok) return false;
    const UINT rowBytes = buffer.width * BytesPerPixel(buffer.pixelFormat);
    bool same = data.Width == buffer.width && data.Height == buffer.height;
    for (UINT y = 0; same && y < buffer.height; ++y)
        same = memcmp(static_cast<const BYTE*>(data.Scan0) + static_cast<SSIZE_T>(y) * data.Stride,
                      buffer.scan0 + static_cast<SSIZE_T>(y) * buffer.stride, rowBytes) == 0;
    MSVC_CHECK(same, "%s: LockBits rows differ from the buffer", what);
    bitmap->UnlockBits(&data);
    return same;
}

// Size, format and status, as a host reads them.
inline void CheckDescription(Gdiplus::Image* image, const BufferDescription& buffer,
                             const char* what) {
    MSVC_CHECK(image->GetWidth() == buffer.width, "%s: width %u, want %u", what,
               image->GetWidth(), buffer.width);
    MSVC_CHECK(image->GetHeight() == buffer.height, "%s: height %u, want %u", what,
               image->GetHeight(), buffer.height);
    MSVC_CHECK(image->GetPixelFormat() == buffer.pixelFormat, "%s: format %d, want %d", what,
               static_cast<int>(image->GetPixelFormat()), static_cast<int>(buffer.pixelFormat));
    const Gdiplus::Status status = image->GetLastStatus();
    MSVC_CHECK(status == Gdiplus::Ok, "%s: last status %d", what, static_cast<int>(status));
}

// A bitmap the plug-in keeps: described, its pixels in place, cloned into a
// deep copy that the host deletes without harm to the source.
inline void CheckOwnedBitmap(Gdiplus::Bitmap* bitmap, const BufferDescription& buffer,
                             const char* what) {
    CheckDescription(bitmap, buffer, what);
    SamePixels(bitmap, buffer, what);
    Gdiplus::Bitmap* clone = bitmap->Clone();
    MSVC_CHECK(clone != nullptr && clone != bitmap, "%s: Clone", what);
    if (clone == nullptr) return;
    CheckDescription(clone, buffer, what);
    SamePixels(clone, buffer, what);
    delete clone;
    CheckDescription(bitmap, buffer, what);
}

// An object whose creation GDI+ refused: a failure status and nothing else.
inline Gdiplus::Status RefusedStatus(Gdiplus::Image* image) {
    Gdiplus::Image* clone = image->Clone();
    if (clone != nullptr) delete clone;
    return image->GetLastStatus();
}

}  // namespace msvchost
