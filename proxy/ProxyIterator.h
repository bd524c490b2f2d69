// A row cursor over one pyramid level: hands out the rows from first to last
// through one mapped view at a time, never larger than the iterator view-size
// setting, mapping the next block of rows only when a row lies outside it.
//
// A plain record living in its user's frame, used by one thread. It owns only
// its current view (released by Release or the destructor), not the level.
#pragma once

#include <cstdint>

#include "platform/FileMapping.h"

namespace vlm {

class MapFileProxyBitmap;

// View access codes as the level's users pass them.
inline constexpr uint32_t kFileMapWrite = 2;
inline constexpr uint32_t kFileMapRead = 4;

struct ProxyIterator {
    ProxyIterator() = default;
    ~ProxyIterator() { Release(); }
    ProxyIterator(const ProxyIterator&) = delete;
    ProxyIterator& operator=(const ProxyIterator&) = delete;

    // Sets the iterator up over `level` with `access` (kFileMapRead or
    // kFileMapWrite), reading "VelmoGDALExtMemoryMapViewMaxSizeForIterator".
    // Stays not ready (Next gives null) when a row is longer than the view
    // size or the level has no file.
    ProxyIterator& Init(const MapFileProxyBitmap* level, uint32_t access);
    // Row 0 first, then each following row; null once all rows were given,
    // when not ready, when the level was marked closed, or when a view could
    // not be mapped (that row is skipped). The row is usable until the next
    // call of Next or Release.
    uint8_t* Next();
    // Unmaps the current view and makes the iterator not ready.
    void Release();

    uint32_t access = kFileMapRead;
    const MapFileProxyBitmap* level = nullptr;
    uint32_t stride = 0;
    uint32_t height = 0;
    uint32_t nextRow = 0;
    uint32_t rowsPerView = 0;
    uint32_t bytesPerView = 0;
    uint32_t granularity = 65536;
    bool ready = false;
    MappedView view;
    uint8_t* rowPointer = nullptr;
    uint32_t viewFirstRow = 0;
    uint32_t viewEndRow = 0;
    uint32_t maxViewSize = 0;
};

}  // namespace vlm
