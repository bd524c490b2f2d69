// Windows: vlmview keeps GDI+ running while bitmap objects live, as a host
// must, and saves the bitmaps it gets with GDI+'s own PNG encoder.
#pragma once

#include <string>

#include "VlmGDAL.h"

namespace vlmview {

// GdiplusStartup for its lifetime; GdiplusShutdown after.
class GdiplusSession {
public:
    GdiplusSession();
    ~GdiplusSession();
    GdiplusSession(const GdiplusSession&) = delete;
    GdiplusSession& operator=(const GdiplusSession&) = delete;

private:
    unsigned long long token_ = 0;
};

// Saves `bitmap`, a Gdiplus::Bitmap the plug-in returned and `info`
// describes, as PNG with Image::Save. A format GDI+ cannot encode (Wine's
// GDI+ refuses 32bppCMYK) is first turned into RGB as on Linux, in a 24-bit
// GDI+ bitmap that GDI+ then saves. `how` tells which of the two it was.
bool SaveWithGdiplus(void* bitmap, const PixelBufferInfo& info, const std::string& path,
                     std::string* how);

}  // namespace vlmview
