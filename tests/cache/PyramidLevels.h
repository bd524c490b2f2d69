// Reading back a published pyramid for the cache tests: every level's size,
// validity and pixel bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "cache/ImageCache.h"
#include "proxy/MapFileProxyBitmap.h"
#include "proxy/ProxyIterator.h"

namespace vlmtest {

struct Level {
    uint32_t width, height, pixelFormat;
    bool valid;
    std::vector<uint8_t> bytes;  // the pixel bytes of every row, no padding
};

// Every level of the published pyramid, read back row by row.
inline std::vector<Level> ReadPyramid(const vlm::ImageCache& entry) {
    std::vector<Level> levels;
    for (const vlm::MapFileProxyBitmap* level = entry.PublishedProxy(); level != nullptr;
         level = level->Next()) {
        Level copy{level->Width(), level->Height(), level->PixelFormat(), level->IsValid(), {}};
        if (copy.valid) {
            const size_t rowBytes = size_t{copy.width} * vlm::BytesPerPixel(copy.pixelFormat);
            vlm::ProxyIterator rows;
            rows.Init(level, vlm::kFileMapRead);
            for (uint32_t y = 0; y < copy.height; ++y) {
                const uint8_t* row = rows.Next();
                if (row == nullptr) return {};
                copy.bytes.insert(copy.bytes.end(), row, row + rowBytes);
            }
        }
        levels.push_back(std::move(copy));
    }
    return levels;
}

}  // namespace vlmtest
