// Pyramid builds through the cache for its tests: a fixture with its own
// temporary folder and settings, and the published pyramid read back (every
// level's size, validity and pixel bytes).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "cache/BackgroundClose.h"
#include "cache/CacheList.h"
#include "cache/ImageCache.h"
#include "cache/ProxyWorker.h"
#include "platform/HostSettings.h"
#include "proxy/MapFileProxyBitmap.h"
#include "proxy/ProxyIterator.h"
#include "support/SystemSupport.h"
#include "support/TestSupport.h"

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

// Images in `images`, the library's temporary files in `tmp` (empty again at
// the end, with no image left registered), pyramids from 1,000 bytes up.
class PyramidBuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureGdal();
        tmpVariable = std::make_unique<ScopedTempFolderVariable>(tmp.path());
        settings.Set(vlm::kMinImageSizeForUnpack, L"1000");
        // Pyramids with their full-resolution copy, which these tests read.
        settings.Set(vlm::kPyramidFullResolution, L"1");
    }
    void TearDown() override {
        vlm::detail::SetProxyJobHooks({});
        vlm::JoinWorker();
        vlm::WaitForBackgroundCloses();
        EXPECT_EQ(vlm::detail::RegisteredCount(), 0u);
        EXPECT_EQ(ListFolder(tmp.path()).size(), 0u);
        tmpVariable.reset();
    }

    TempDir images;
    TempDir tmp;
    ScopedSettings settings;
    std::unique_ptr<ScopedTempFolderVariable> tmpVariable;
};

}  // namespace vlmtest
