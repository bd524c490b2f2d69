// Copying a rectangle of a pyramid level into a new bitmap.
#include <algorithm>
#include <cstring>

#include "bitmap/GdiplusBitmap.h"
#include "bitmap/PixelBuffer.h"
#include "bitmap/PixelFormat.h"
#include "proxy/MapFileProxyBitmap.h"

namespace vlm {

namespace {
constexpr uint8_t kPaddingByte = 0x7F;
}  // namespace

Gdiplus::Bitmap* MapFileProxyBitmap::CopyRegion(uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                                PixelBufferInfo& info) {
    const uint32_t bytesPerPixel = BytesPerPixel(pixelFormat);
    const uint64_t outStride = RowStride(pixelFormat, w);
    if (stride > maxViewSize || uint64_t{stride} * height == 0) return nullptr;
    const uint32_t granularity = AllocationGranularity();

    uint8_t* buffer = AllocatePixelBuffer(outStride * h);
    info.width = w;
    info.height = h;
    info.stride = static_cast<int32_t>(outStride);
    info.pixelFormat = pixelFormat;
    info.scan0 = buffer;
    // Owns the buffer and the bitmap until the copy has succeeded.
    struct Pending {
        PixelBufferInfo& info;
        Gdiplus::Bitmap* bitmap = nullptr;
        bool done = false;
        ~Pending() {
            if (done) return;
            delete bitmap;
            FreePixelBuffer(info.scan0);
            info.scan0 = nullptr;
        }
        Gdiplus::Bitmap* Release() {
            done = true;
            return bitmap;
        }
    } pending{info};
    if (buffer == nullptr) return nullptr;
    pending.bitmap = new Gdiplus::Bitmap(static_cast<int32_t>(w), static_cast<int32_t>(h),
                                         static_cast<int32_t>(outStride),
                                         static_cast<Gdiplus::PixelFormat>(pixelFormat), buffer);
    if (pending.bitmap == nullptr || pending.bitmap->GetLastStatus() != Gdiplus::Ok) return nullptr;

    // Consecutive rows of the rectangle share a view as long as it stays
    // within the level's view size (a single row always gets its view): one
    // mapping per row would cost far more than the copy itself.
    const uint64_t rowBytes = uint64_t{w} * bytesPerPixel;
    const uint64_t rowPadding = outStride - rowBytes;
    uint32_t i = 0;
    while (i < h) {
        const uint64_t offset = uint64_t{stride} * (uint64_t{y} + i) + uint64_t{x} * bytesPerPixel;
        const detail::AlignedOffset at = detail::AlignViewOffset(offset, granularity);
        uint32_t rows = 1;
        if (at.delta + rowBytes <= maxViewSize && stride != 0) {
            const uint64_t fit = (maxViewSize - at.delta - rowBytes) / stride + 1;
            rows = static_cast<uint32_t>(std::min<uint64_t>(fit, h - i));
        }
        const uint64_t length = uint64_t{stride} * (rows - 1) + rowBytes;
        uint8_t* source = nullptr;
        MappedView view = MapRange(offset, length, ViewAccess::Read, granularity, &source);
        if (!view.IsMapped()) return nullptr;
        for (uint32_t k = 0; k < rows; ++k) {
            uint8_t* out = buffer + uint64_t{i + k} * outStride;
            std::memcpy(out, source + uint64_t{k} * stride, rowBytes);
            std::memset(out + rowBytes, kPaddingByte, rowPadding);
        }
        if (!view.Unmap()) return nullptr;
        i += rows;
    }
    return pending.Release();
}

}  // namespace vlm
