/* VlmGDAL: raster-image extension library loaded by a CAD host as a plug-in.
 *
 * This is the whole boundary a host sees. Load VlmGDAL.so with dlopen (or
 * VlmGDAL.dll with LoadLibrary), call InitExtDll once, then address images by
 * file name. Every export reports failure by a null pointer, a false result or
 * zeroed outputs; none throws.
 *
 * Linux x86-64: wchar_t is 32 bits (one UTF-32 code unit per character).
 * Windows x64: wchar_t is 16 bits (UTF-16, characters beyond U+FFFF as
 * surrogate pairs); every count of wide characters below is in these units.
 * bool is one byte on both.
 *
 * File names: any name of an existing file opens, in every script. It is
 * made a full path against the current folder at the call, which the
 * library never changes; on Windows GDAL gets the exact name, also beyond
 * MAX_PATH; on Linux the form under the host's C locale, else UTF-8.
 *
 * Threads: every export may be called from any thread. The requests on one
 * image (DoInitBitmap while it loads, GetImageSize, GetFullBitmap,
 * ExtractImageRect, ReleaseResources, FreeBitmap) are served one at a time;
 * requests on different images run side by side. A bitmap from
 * GetFullBitmap or ExtractImageRect, and its *bitmapInfo, stay valid only
 * until the next of those requests on the same image from any thread: threads
 * that share an image and use its bitmaps must take turns themselves around
 * each call and their use of the bitmap (or copy the pixels before the turn
 * ends).
 *
 * Unloading: CloseExtDll stops the pyramid build in progress at its next
 * chunk and gives GDAL back its error handler and CSV hook. A host that
 * unloads the library without it (or during a build) gets dlclose or
 * FreeLibrary back at once: the background thread keeps the library loaded
 * until it ends.
 */
#ifndef VLMGDAL_H
#define VLMGDAL_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Host settings callback: writes the value of `key` as decimal text into
 * `value` (room for `capacity` wide characters) and returns true, or returns
 * false when the host does not know the key. It may be called from the
 * library's background thread. */
typedef bool (*HostPropertyCallback)(const wchar_t* key, wchar_t* value, int32_t capacity);

/* Description of a bitmap's pixel buffer, laid out as GDI+'s BitmapData:
 * rows run top-down, `stride` bytes apart (a multiple of 4). */
struct PixelBufferInfo {
    uint32_t width;
    uint32_t height;
    int32_t stride;
    uint32_t pixelFormat;
    uint8_t* scan0;
    uintptr_t reserved;
};
#ifndef __cplusplus
typedef struct PixelBufferInfo PixelBufferInfo;
#endif

/* Pixel format codes of the bitmaps (GDI+ PixelFormat values). */
#define VLM_PIXELFORMAT_24BPP_RGB 137224u       /* bytes B, G, R */
#define VLM_PIXELFORMAT_32BPP_ARGB 2498570u     /* bytes B, G, R, A */
#define VLM_PIXELFORMAT_16BPP_GRAYSCALE 1052676u /* one little-endian 16-bit value */
#define VLM_PIXELFORMAT_32BPP_CMYK 8207u        /* bytes K, Y, M, C */

/* The API version the library reports and the lowest host version it accepts. */
#define VLM_APIVERSION 20071111

/* Handshake: stores the callback, starts GDAL, builds the dynamic filter.
 * Always returns 20071111. */
uint32_t InitExtDll(int32_t apiVersion, HostPropertyCallback callback);

/* File-dialog filters: pairs "extensions,description" separated by commas. */
void GetFilter(wchar_t* buffer, int32_t size);
void GetDynamicFilter(wchar_t* buffer, size_t count, bool* flag);

/* Registry of open images, shared by reference count. DoInitBitmap returns
 * an opaque non-null handle on success; one FreeBitmap per success. */
void* DoInitBitmap(const wchar_t* fileName);
bool FreeBitmap(const wchar_t* fileName);
void GetImageSize(const wchar_t* fileName, float size[2]);

/* A bitmap object with the image's size, stride and pixel format but no
 * pixel content; the host owns it (delete it, or DeleteBitmap from C). */
void* GetBmp(const wchar_t* fileName, bool* flag);

/* Bitmaps of the whole image or of a clipped region at display scale. The
 * bitmap object and *bitmapInfo stay owned by the library and are valid until
 * the next call for the same image that misses the cache, ReleaseResources or
 * the last FreeBitmap, from whichever thread (see Threads above). */
void* GetFullBitmap(const wchar_t* fileName, void* ignored, bool ignored2,
                    const float seenFullSize[2], float bitmapSize[2], bool* isTwoColour,
                    struct PixelBufferInfo** bitmapInfo, bool* trailingFlag);
void* ExtractImageRect(const wchar_t* fileName, void* ignored, bool ignored2,
                       const float seenFullSize[2], const float clipArea[4], float fullSize[2],
                       float placement[4], bool* isTwoColour, struct PixelBufferInfo** bitmapInfo,
                       bool* trailingFlag);

/* Empties an image's cached bitmaps when `release` is true. */
void ReleaseResources(const wchar_t* fileName, bool release);
void CancelReleaseResources(void* ignored);

/* Georeferencing from the file's affine geotransform. GetPos writes, in this
 * order: pixel width, x change per row, y change per column, pixel height,
 * x and y of the outer top-left corner. */
bool IsGetPosAvailable(const wchar_t* fileName);
bool GetPos(const wchar_t* fileName, double* a, double* b, double* c, double* d, double* e,
            double* f);

/* Pyramid progress for a registered image: 0 not registered, 1 waiting,
 * 2 building (*progress 0..1), 3 ready with a pyramid, 4 handled without one. */
int32_t GetProxyState(const wchar_t* fileName, float* progress);

/* What served the last GetFullBitmap or ExtractImageRect of a registered
 * image that read or reused a bitmap (refused requests change nothing): 0 none yet
 * (or not registered), 1 a cached bitmap, 2 a pyramid level (levelSize, when
 * not null, receives its width and height), 3 a direct read from the file.
 * For viewers and diagnostics. */
int32_t GetLastBitmapSource(const wchar_t* fileName, uint32_t levelSize[2]);

/* For hosts that cannot call C++: describe, delete or clone a bitmap object. */
bool DescribeBitmap(const void* bitmap, struct PixelBufferInfo* out);
void DeleteBitmap(void* bitmap);
void* CloneBitmap(const void* bitmap);

#ifdef __cplusplus
} /* extern "C" */

/* Tear-down, with C++ linkage: a C++ host declares `void CloseExtDll();` and
 * finds it (an MSVC-built one under the DLL's export ?CloseExtDll@@YAXXZ). A C
 * host looks it up with dlsym(handle, "_Z11CloseExtDllv"), or on Windows with
 * GetProcAddress(module, "?CloseExtDll@@YAXXZ"). */
void CloseExtDll();

static_assert(sizeof(PixelBufferInfo) == 32, "PixelBufferInfo must match BitmapData");
static_assert(offsetof(PixelBufferInfo, stride) == 8, "PixelBufferInfo layout");
static_assert(offsetof(PixelBufferInfo, pixelFormat) == 12, "PixelBufferInfo layout");
static_assert(offsetof(PixelBufferInfo, scan0) == 16, "PixelBufferInfo layout");
static_assert(offsetof(PixelBufferInfo, reserved) == 24, "PixelBufferInfo layout");
#else
/* C hosts: void (*CloseExtDll)(void) = dlsym(handle, "_Z11CloseExtDllv");
 * on Windows GetProcAddress(module, "?CloseExtDll@@YAXXZ"). */
_Static_assert(sizeof(struct PixelBufferInfo) == 32, "PixelBufferInfo must match BitmapData");
#endif

#endif /* VLMGDAL_H */
