// Bitmap objects on Windows: real GDI+ images over the library's pixel
// buffers, in the layout and virtual table of Microsoft's C++ ABI.
//
// A host built with Microsoft's compiler deletes these objects with `delete`
// and copies them with Clone(), both through the virtual table its compiler
// laid out for <gdiplus.h>: slot 0 the scalar deleting destructor, called with
// an `unsigned int` of flags (bit 0: free the memory after destroying), slot 1
// Clone. g++ lays out the same classes differently ([complete destructor,
// deleting destructor, Clone]), so the objects are not g++'s: their data is
// declared plainly (GdiplusBitmap.h) and their table is built here. On x86-64
// Windows both compilers pass `this` and arguments alike (rcx, rdx; result in
// rax), so a plain function taking the object first is a member function to
// the host. The data of both layouts agrees: 24 bytes, the table pointer,
// the native image at 8, the last status at 16, the load status at 20.
#include "bitmap/GdiplusBitmap.h"

#include "platform/FaultCountdown.h"

// GDI+'s flat API, as gdiplus.dll exports it; <gdiplus.h> is not included
// because its classes are the ones this unit builds differently.
extern "C" {
struct VlmGdipBitmapData {
    uint32_t width;
    uint32_t height;
    int32_t stride;
    int32_t pixelFormat;
    void* scan0;
    uintptr_t reserved;
};
__declspec(dllimport) void* __stdcall GdipAlloc(size_t size);
__declspec(dllimport) void __stdcall GdipFree(void* memory);
__declspec(dllimport) int __stdcall GdipCreateBitmapFromScan0(int width, int height, int stride,
                                                              int format, unsigned char* scan0,
                                                              Gdiplus::GpImage** bitmap);
__declspec(dllimport) int __stdcall GdipDisposeImage(Gdiplus::GpImage* image);
__declspec(dllimport) int __stdcall GdipCloneImage(Gdiplus::GpImage* image,
                                                   Gdiplus::GpImage** cloneImage);
__declspec(dllimport) int __stdcall GdipGetImageWidth(Gdiplus::GpImage* image, uint32_t* width);
__declspec(dllimport) int __stdcall GdipGetImageHeight(Gdiplus::GpImage* image, uint32_t* height);
__declspec(dllimport) int __stdcall GdipGetImagePixelFormat(Gdiplus::GpImage* image, int* format);
__declspec(dllimport) int __stdcall GdipBitmapLockBits(Gdiplus::GpImage* bitmap, const void* rect,
                                                       unsigned int flags, int format,
                                                       VlmGdipBitmapData* data);
__declspec(dllimport) int __stdcall GdipBitmapUnlockBits(Gdiplus::GpImage* bitmap,
                                                         VlmGdipBitmapData* data);
}

namespace Gdiplus {

// The virtual table as Microsoft's compiler reads it: the object's first
// field points at slot 0; the word before slot 0 is where that compiler looks
// for run-time type information. There is none: a host must not use
// dynamic_cast or typeid on these objects.
struct MsvcVtable {
    const void* completeObjectLocator;
    void* (*scalarDeletingDestructor)(Image* self, unsigned int flags) noexcept;
    Image* (*clone)(Image* self) noexcept;
};

struct MsvcObjectLayout {
    // `delete p` passes 1, an explicit `p->~Image()` 0. Bit 1 (an array
    // made with new[]) never applies: the library makes single objects.
    static void* ScalarDeletingDestructor(Image* self, unsigned int flags) noexcept {
        self->~Image();
        if ((flags & 1u) != 0) Image::operator delete(self);
        return self;
    }
    static Image* Clone(Image* self) noexcept { return self->Clone(); }

    static_assert(sizeof(void*) == 8, "the layout below is x86-64's");
    static_assert(sizeof(Image) == 24, "Microsoft's Gdiplus::Image is 24 bytes");
    static_assert(sizeof(Bitmap) == 24, "Microsoft's Gdiplus::Bitmap adds no data");
    static_assert(offsetof(Image, msvcVtable) == 0, "virtual table pointer first");
    static_assert(offsetof(Image, nativeImage) == 8, "nativeImage at 8");
    static_assert(offsetof(Image, lastResult) == 16, "lastResult at 16");
    static_assert(offsetof(Image, loadStatus) == 20, "loadStatus at 20");
    static_assert(sizeof(Status) == 4, "Status is 32-bit");
    static_assert(offsetof(MsvcVtable, scalarDeletingDestructor) == 8, "slot 0");
    static_assert(offsetof(MsvcVtable, clone) == 16, "slot 1");
    static_assert(sizeof(VlmGdipBitmapData) == sizeof(PixelBufferInfo), "BitmapData");
};

namespace {

// Image's and Bitmap's tables hold the same slots; like the compiler's, they
// are distinct, so a clone keeps the kind of its source. Bitmaps over the
// description placeholder have a table of their own, by which Clone knows them.
const MsvcVtable imageVtable = {nullptr, &MsvcObjectLayout::ScalarDeletingDestructor,
                                &MsvcObjectLayout::Clone};
const MsvcVtable bitmapVtable = {nullptr, &MsvcObjectLayout::ScalarDeletingDestructor,
                                 &MsvcObjectLayout::Clone};
const MsvcVtable descriptionVtable = {nullptr, &MsvcObjectLayout::ScalarDeletingDestructor,
                                      &MsvcObjectLayout::Clone};

const void* SlotsOf(const MsvcVtable& table) { return &table.scalarDeletingDestructor; }

vlm::FaultCountdown allocationFaults;
vlm::FaultCountdown creationFaults;

}  // namespace

void* Image::operator new(size_t size) noexcept {
    if (!allocationFaults.Allowed()) return nullptr;
    return ::GdipAlloc(size);
}

void Image::operator delete(void* memory) noexcept { ::GdipFree(memory); }

Image::~Image() {
    if (nativeImage != nullptr) ::GdipDisposeImage(nativeImage);
}

Image* Image::Clone() {
    if (msvcVtable == SlotsOf(descriptionVtable)) {
        // Another description over the placeholder: GDI+'s copy would read
        // stride x height bytes from its 128.
        PixelBufferInfo info{};
        if (vlm::DescribeBitmapObject(this, &info)) {
            Image* result = new Bitmap(static_cast<int32_t>(info.width),
                                       static_cast<int32_t>(info.height), info.stride,
                                       static_cast<PixelFormat>(info.pixelFormat), info.scan0);
            if (result != nullptr) lastResult = result->lastResult;
            return result;
        }
        // Without a native image: a copy of nothing, carrying the failure.
    }
    GpImage* copy = nullptr;
    lastResult = static_cast<Status>(::GdipCloneImage(nativeImage, &copy));
    Image* result = new Image(msvcVtable, copy, lastResult);
    if (result == nullptr && copy != nullptr) ::GdipDisposeImage(copy);
    return result;
}

Bitmap::Bitmap(int32_t width, int32_t height, int32_t stride, PixelFormat format, uint8_t* scan0)
    : Image(SlotsOf(scan0 == vlm::DescriptionPlaceholder() ? descriptionVtable : bitmapVtable),
            nullptr, Ok) {
    GpImage* native = nullptr;
    lastResult = creationFaults.Allowed()
                     ? static_cast<Status>(
                           ::GdipCreateBitmapFromScan0(width, height, stride, format, scan0, &native))
                     : GdiplusNotInitialized;
    nativeImage = lastResult == Ok ? native : nullptr;
}

}  // namespace Gdiplus

namespace vlm {

bool DescribeBitmapObject(const Gdiplus::Image* image, PixelBufferInfo* out) {
    if (image == nullptr || image->GetNativeImage() == nullptr) return false;
    auto* native = const_cast<Gdiplus::GpImage*>(image->GetNativeImage());
    PixelBufferInfo info{};
    int format = 0;
    if (::GdipGetImageWidth(native, &info.width) != Gdiplus::Ok ||
        ::GdipGetImageHeight(native, &info.height) != Gdiplus::Ok ||
        ::GdipGetImagePixelFormat(native, &format) != Gdiplus::Ok)
        return false;
    info.pixelFormat = static_cast<uint32_t>(format);
    // A read lock in the image's own format shows the buffer in place: its
    // stride and first byte are those the image was made over.
    VlmGdipBitmapData data{};
    constexpr unsigned int kImageLockModeRead = 1;
    if (::GdipBitmapLockBits(native, nullptr, kImageLockModeRead, format, &data) != Gdiplus::Ok)
        return false;
    info.stride = data.stride;
    info.scan0 = static_cast<uint8_t*>(data.scan0);
    ::GdipBitmapUnlockBits(native, &data);
    *out = info;
    return true;
}

namespace detail {
void SetGdipAllocFailAfter(int64_t successes) { Gdiplus::allocationFaults.Arm(successes); }
void SetGdipCreateFailAfter(int64_t successes) { Gdiplus::creationFaults.Arm(successes); }
}  // namespace detail

}  // namespace vlm
