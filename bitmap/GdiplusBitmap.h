// Bitmap objects handed to the host: Gdiplus::Image and Gdiplus::Bitmap over a
// pixel buffer that somebody else owns. The objects never copy, free or touch
// the pixels.
//
// Object memory comes from GdipAlloc and goes back through the object's
// deletion (GdipFree). When GdipAlloc yields null, `new Gdiplus::Bitmap(...)`
// yields null without running the constructor. Objects carry no lock: each is
// used by one thread at a time.
//
// Windows: real GDI+ objects over GDI+'s native images, laid out with the
// virtual table that Microsoft's compiler expects (GdiplusBitmapWin32.cpp),
// since hosts built with it call their destructor and Clone through it.
// Elsewhere: a substitute that records the buffer's size, stride, pixel format
// and address (GdiplusBitmap.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "VlmGDAL.h"

#if defined(_WIN32)

namespace Gdiplus {

// GDI+'s own values.
enum Status : int32_t {
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
    GdiplusNotInitialized = 18,
};

using PixelFormat = int32_t;

// GDI+'s native image; opaque here.
class GpImage;

// The data of Microsoft's Gdiplus::Image: virtual table pointer, native image,
// last status, load status (24 bytes). In g++'s eyes the class has no virtual
// functions; its virtual table is built by hand for Microsoft's ABI, and the
// library's own `delete` and Clone() run the same code as its slots 0 and 1.
class Image {
public:
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* memory) noexcept;

    // Disposes the native image (never the pixels).
    ~Image();
    // A new object of the same kind over a copy of the native image, owned by
    // the caller; null when its memory cannot be had. The copy's status is
    // recorded in this object and carried by the copy.
    Image* Clone();

    Status GetLastStatus() const { return lastResult; }
    const GpImage* GetNativeImage() const { return nativeImage; }

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

protected:
    Image(const void* vtable, GpImage* native, Status status)
        : msvcVtable(vtable), nativeImage(native), lastResult(status) {}

    const void* msvcVtable;
    GpImage* nativeImage;
    Status lastResult;
    Status loadStatus = Ok;

    friend struct MsvcObjectLayout;
};

// No data of its own: deleting it through Image* runs exactly Image's code.
class Bitmap : public Image {
public:
    // GdipCreateBitmapFromScan0 over `scan0` (stride bytes per row, height
    // rows). A failed creation leaves a null native image and the failure status.
    Bitmap(int32_t width, int32_t height, int32_t stride, PixelFormat format, uint8_t* scan0);
};

}  // namespace Gdiplus

#else

namespace Gdiplus {

enum Status : int32_t {
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
};

using PixelFormat = int32_t;

// The native image: what the bitmap object stands over. The pixels at
// `scan0` are external to it.
struct GpImage {
    uint32_t width;
    uint32_t height;
    int32_t stride;
    uint32_t pixelFormat;
    uint8_t* scan0;
};

void* GdipAlloc(size_t size) noexcept;
void GdipFree(void* memory) noexcept;
// Makes a native image over the caller's pixels (no copy). InvalidParameter
// for a width or height of zero or less or a null pixel address.
Status GdipCreateBitmapFromScan0(int32_t width, int32_t height, int32_t stride,
                                 PixelFormat format, uint8_t* scan0, GpImage** bitmap) noexcept;
Status GdipDisposeImage(GpImage* image) noexcept;
// A second native image over the same external pixels.
Status GdipCloneImage(GpImage* image, GpImage** cloneImage) noexcept;

class GdiplusBase {
public:
    static void* operator new(size_t size) noexcept { return GdipAlloc(size); }
    static void operator delete(void* memory) noexcept { GdipFree(memory); }
    static void* operator new[](size_t size) noexcept { return GdipAlloc(size); }
    static void operator delete[](void* memory) noexcept { GdipFree(memory); }
};

class Image : public GdiplusBase {
public:
    virtual ~Image();
    // A new Image over a copy of the native image, owned by the caller; null
    // when its memory cannot be had. A failed copy is recorded in this
    // object's last status and carried by the copy.
    virtual Image* Clone();

    Status GetLastStatus() const { return lastResult; }
    const GpImage* GetNativeImage() const { return nativeImage; }

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

protected:
    Image() = default;
    Image(GpImage* native, Status status) : nativeImage(native), lastResult(status) {}

    GpImage* nativeImage = nullptr;
    Status lastResult = Ok;
    Status loadStatus = Ok;
};

class Bitmap : public Image {
public:
    // Stands over `scan0` (stride bytes per row, height rows). A failed
    // creation leaves a null native image and the failure status.
    Bitmap(int32_t width, int32_t height, int32_t stride, PixelFormat format, uint8_t* scan0);
};

}  // namespace Gdiplus

#endif

namespace vlm {
// Width, height, stride, pixel format and pixel address of the buffer the
// object stands over; false for a null object or one without a native image.
bool DescribeBitmapObject(const Gdiplus::Image* image, PixelBufferInfo* out);

// The placeholder under objects that only describe an image (GetBmp's):
// kDescriptionPlaceholderBytes bytes that nothing writes and that outlive
// every object. Such objects clone into another description over it, since
// GDI+'s deep copy would read stride x height bytes from it.
// One for the whole module: an inline function's static is never duplicated.
inline constexpr size_t kDescriptionPlaceholderBytes = 128;
inline uint8_t* DescriptionPlaceholder() {
    alignas(16) static uint8_t placeholder[kDescriptionPlaceholderBytes];
    return placeholder;
}
}  // namespace vlm

namespace vlm::detail {
// Fault injection for tests: the next `successes` GdipAlloc calls succeed, the
// following ones fail; a negative value (the default) never fails.
void SetGdipAllocFailAfter(int64_t successes);
#if defined(_WIN32)
// The next `successes` creations reach GDI+, the following ones answer
// GdiplusNotInitialized as GDI+ does before the host has started it.
void SetGdipCreateFailAfter(int64_t successes);
#endif
}  // namespace vlm::detail
