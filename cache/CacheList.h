// The registry of open images: file name (exact, case-sensitive) to cache
// entry, with reference counts held by the host.
#pragma once

#include <cstdint>

namespace vlm {

class ImageCache;

// Registers the file (or takes one more reference); the entry as an opaque
// handle, or null when the file cannot be probed or opened.
ImageCache* DoInitBitmap(const wchar_t* fileName);
// Drops one reference; true when the name was registered.
bool FreeBitmap(const wchar_t* fileName);
// The entry, without taking a reference; null when not registered.
ImageCache* FindEntry(const wchar_t* fileName);
// Width and height of a registered image; 0, 0 otherwise.
void GetImageSize(const wchar_t* fileName, float size[2]);
// The pyramid state of a registered image (see GetProxyState in VlmGDAL.h).
int32_t GetProxyState(const wchar_t* fileName, float* progress);
// Waits until a running background worker has ended (tear-down).
void WaitForWorker();

}  // namespace vlm
