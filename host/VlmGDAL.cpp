// The exported functions: each forwards to its subsystem and turns any
// exception into the export's failure result, so nothing crosses into the host.
// The requests on one image take its turn (ImageRequest) around the work, so
// host threads that share an image are served one after another.
#include "VlmGDAL.h"

#include "bitmap/GdiplusBitmap.h"
#include "cache/CacheList.h"
#include "cache/ReleaseResources.h"
#include "cache/ServeBitmap.h"
#include "cache/WholeImageBitmap.h"
#include "host/Handshake.h"
#include "host/RasterStartup.h"
#include "raster/Georeference.h"

// On Windows host/VlmGDAL.def names the exports.
#ifdef _WIN32
#define VLM_EXPORT
#else
// Keeps the exports visible to the host even when the library is built with hidden symbols as the
// default.
#define VLM_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// Result is deduced from the failure value alone and the body's value is converted to it. A bare
// nullptr would deduce its own type, so the exports that return pointers name void* explicitly.
template <typename Result, typename Body>
Result Guarded(Result failure, Body body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// For exports without a result. Whatever the body wrote before a throw stays written, so outputs
// need their fallback values first.
template <typename Body>
void Guarded(Body body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace

// Stays outside the extern "C" block because hosts look it up by its mangled C++ name. The vlm::
// qualifier matters in these forwards: without it, a call with matching arguments would find the
// export itself and recurse.
VLM_EXPORT void CloseExtDll() {
    Guarded([] { vlm::CloseExtDll(); });
}

extern "C" {

VLM_EXPORT uint32_t InitExtDll(int32_t apiVersion, HostPropertyCallback callback) {
    // The failure value is the API version too, since the header promises that answer in every
    // case.
    return Guarded(static_cast<uint32_t>(vlm::APIVERSION),
                   [&] { return vlm::InitExtDll(apiVersion, callback); });
}

VLM_EXPORT void GetFilter(wchar_t* buffer, int32_t size) {
    Guarded([&] { vlm::GetFilter(buffer, size); });
}

VLM_EXPORT void GetDynamicFilter(wchar_t* buffer, size_t count, bool* flag) {
    Guarded([&] { vlm::GetDynamicFilter(buffer, count, flag); });
}

VLM_EXPORT void* DoInitBitmap(const wchar_t* fileName) {
    return Guarded<void*>(nullptr, [&]() -> void* {
        return fileName == nullptr ? nullptr : vlm::DoInitBitmap(fileName);
    });
}

VLM_EXPORT bool FreeBitmap(const wchar_t* fileName) {
    return Guarded(false, [&] { return fileName != nullptr && vlm::FreeBitmap(fileName); });
}

VLM_EXPORT void GetImageSize(const wchar_t* fileName, float size[2]) {
    Guarded([&] {
        if (size == nullptr) return;
        // Zeroed before the name is looked at, so a null name, or a throw before anything is
        // written, reports 0 by 0.
        size[0] = size[1] = 0.0f;
        if (fileName != nullptr) vlm::GetImageSize(fileName, size);
    });
}

VLM_EXPORT void* GetBmp(const wchar_t* fileName, bool* flag) {
    return Guarded<void*>(nullptr, [&]() -> void* {
        // Stands in for a null flag, so the call below can write through the pointer without a
        // check.
        bool ignored = false;
        bool* out = flag != nullptr ? flag : &ignored;
        *out = false;
        return fileName == nullptr ? nullptr : vlm::GetBmp(fileName, out);
    });
}

VLM_EXPORT void* GetFullBitmap(const wchar_t* fileName, void*, bool, const float seenFullSize[2],
                               float bitmapSize[2], bool* isTwoColour,
                               PixelBufferInfo** bitmapInfo, bool* trailingFlag) {
    return Guarded<void*>(nullptr, [&]() -> void* {
        if (fileName == nullptr || seenFullSize == nullptr) return nullptr;
        // Holds the image's turn until the lambda returns. It must stay a named object: an unnamed
        // temporary would give up the turn at the end of its own statement, before the bitmap is
        // made.
        const vlm::ImageRequest request(fileName);
        if (request.Entry() == nullptr) return nullptr;
        return vlm::GetFullBitmap(fileName, seenFullSize, bitmapSize, isTwoColour, bitmapInfo,
                                  trailingFlag);
    });
}

VLM_EXPORT void* ExtractImageRect(const wchar_t* fileName, void*, bool,
                                  const float seenFullSize[2], const float clipArea[4],
                                  float fullSize[2], float placement[4], bool* isTwoColour,
                                  PixelBufferInfo** bitmapInfo, bool* trailingFlag) {
    return Guarded<void*>(nullptr, [&]() -> void* {
        // Only the inputs are checked here; the output pointers are handed on as they came, null
        // or not.
        if (fileName == nullptr || seenFullSize == nullptr || clipArea == nullptr)
            return nullptr;
        // The turn covers making the bitmap, not the host's later use of it: it ends on return,
        // and another thread's request may then replace the bitmap.
        const vlm::ImageRequest request(fileName);
        if (request.Entry() == nullptr) return nullptr;
        return vlm::ExtractImageRect(fileName, seenFullSize, clipArea, fullSize, placement,
                                     isTwoColour, bitmapInfo, trailingFlag);
    });
}

VLM_EXPORT void ReleaseResources(const wchar_t* fileName, bool release) {
    Guarded([&] {
        if (fileName == nullptr) return;
        const vlm::ImageRequest request(fileName);
        // A false release is still forwarded, and what it means is decided there; a name without
        // an entry ends here.
        if (request.Entry() != nullptr) vlm::ReleaseResources(fileName, release);
    });
}

VLM_EXPORT void CancelReleaseResources(void* ignored) { vlm::CancelReleaseResources(ignored); }

VLM_EXPORT bool IsGetPosAvailable(const wchar_t* fileName) {
    return Guarded(false, [&] { return fileName != nullptr && vlm::IsGetPosAvailable(fileName); });
}

VLM_EXPORT bool GetPos(const wchar_t* fileName, double* a, double* b, double* c, double* d,
                       double* e, double* f) {
    return Guarded(false, [&] {
        // One missing output refuses the whole call before any of the six values is written.
        if (fileName == nullptr || !a || !b || !c || !d || !e || !f) return false;
        return vlm::GetPos(fileName, a, b, c, d, e, f);
    });
}

VLM_EXPORT int32_t GetProxyState(const wchar_t* fileName, float* progress) {
    // 0 is also the state for an image that is not registered, so a null name or an exception
    // looks the same to the host.
    return Guarded(int32_t{0}, [&] {
        float ignored = 0.0f;
        return fileName == nullptr ? 0
                                   : vlm::GetProxyState(fileName, progress ? progress : &ignored);
    });
}

VLM_EXPORT int32_t GetLastBitmapSource(const wchar_t* fileName, uint32_t levelSize[2]) {
    return Guarded(int32_t{0}, [&] {
        uint32_t ignored[2] = {};
        return fileName == nullptr
                   ? 0
                   : vlm::GetLastBitmapSource(fileName, levelSize ? levelSize : ignored);
    });
}

VLM_EXPORT bool DescribeBitmap(const void* bitmap, PixelBufferInfo* out) {
    if (bitmap == nullptr || out == nullptr) return false;
    return vlm::DescribeBitmapObject(static_cast<const Gdiplus::Image*>(bitmap), out);
}

// The pointer must be one these exports handed out as an Image, because the cast from void* checks
// nothing; null is harmless to delete. Use it for bitmaps the host owns, from GetBmp or
// CloneBitmap. Those from GetFullBitmap and ExtractImageRect belong to the library.
VLM_EXPORT void DeleteBitmap(void* bitmap) { delete static_cast<Gdiplus::Image*>(bitmap); }

VLM_EXPORT void* CloneBitmap(const void* bitmap) {
    if (bitmap == nullptr) return nullptr;
    return Guarded<void*>(nullptr, [&]() -> void* {
        // Clone is not a const member in GDI+, hence the const_cast. The copy is a new object that
        // the host must delete.
        return const_cast<Gdiplus::Image*>(static_cast<const Gdiplus::Image*>(bitmap))->Clone();
    });
}

}  // extern "C"
