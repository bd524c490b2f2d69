// Placeholder until the registry lands.
#include "cache/CacheList.h"

namespace vlm {
ImageCache* DoInitBitmap(const wchar_t*) { return nullptr; }
bool FreeBitmap(const wchar_t*) { return false; }
ImageCache* FindEntry(const wchar_t*) { return nullptr; }
void GetImageSize(const wchar_t*, float size[2]) { size[0] = size[1] = 0.0f; }
int32_t GetProxyState(const wchar_t*, float* progress) { *progress = 0.0f; return 0; }
void WaitForWorker() {}
}  // namespace vlm
