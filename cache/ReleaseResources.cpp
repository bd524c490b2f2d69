// ReleaseResources: emptying an image's cached bitmaps; the dataset, the
// pyramid and the registration stay.
#include "cache/ReleaseResources.h"

#include "cache/CacheList.h"
#include "cache/ImageCache.h"

namespace vlm {

void ReleaseResources(const wchar_t* fileName, bool release) {
    ImageCache* entry = FindEntry(fileName);
    if (entry == nullptr || !release) return;
    for (BitmapSlot& slot : entry->slots) slot.Clear();
}

void CancelReleaseResources(void*) {}

}  // namespace vlm
