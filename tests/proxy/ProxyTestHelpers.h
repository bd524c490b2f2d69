// Helpers for the pyramid tests: a temporary folder as TMPDIR, fault and
// observer scopes, random pixels, and levels filled with known bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "platform/FileMapping.h"
#include "proxy/MapFileProxyBitmap.h"
#include "proxy/ProxyIterator.h"
#include "support/TestSupport.h"

namespace vlmtest {

// Points the temporary folder (TMPDIR, TMP on Windows) at a fresh folder for
// the scope's lifetime.
class ScopedTmpDir {
public:
    ScopedTmpDir() : variable_(dir_.path()) {}
    const std::string& path() const { return dir_.path(); }
    std::vector<std::string> Files() const { return ListFolder(dir_.path()); }

private:
    TempDir dir_;
    ScopedTempFolderVariable variable_;
};

// Clears injected faults, the granularity and the view observer on both ends.
class ScopedFileMappingFaults {
public:
    ScopedFileMappingFaults() { Reset(); }
    ~ScopedFileMappingFaults() { Reset(); }

private:
    static void Reset() {
        vlm::detail::ClearFileMappingFaults();
        vlm::detail::SetAllocationGranularity(0);
        vlm::detail::SetViewObserver({});
    }
};

inline std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes) b = static_cast<uint8_t>(byte(engine));
    return bytes;
}

// The byte at column `byteIndex` of row `row` of the test image.
inline uint8_t PatternByte(uint32_t row, uint32_t byteIndex) {
    uint32_t v = row * 2654435761u ^ (byteIndex * 40503u + 0x9E37u);
    v ^= v >> 13;
    return static_cast<uint8_t>(v * 0x5bd1e995u >> 24);
}

// A reader that writes PatternByte for every pixel byte of the window (which
// the build passes 1:1) and counts its calls.
struct PatternReader {
    int* calls = nullptr;
    bool operator()(uint32_t x, uint32_t y, uint32_t /*w*/, uint32_t /*h*/, uint32_t bw,
                    uint32_t bh, uint32_t pixelFormat, uint8_t* buffer) const {
        if (calls != nullptr) ++*calls;
        const uint64_t stride = vlm::RowStride(pixelFormat, bw);
        const uint64_t rowBytes = uint64_t{bw} * vlm::BytesPerPixel(pixelFormat);
        // The byte's place in the whole row, so that a read of some columns
        // gives those columns' bytes.
        const uint64_t first = uint64_t{x} * vlm::BytesPerPixel(pixelFormat);
        for (uint32_t r = 0; r < bh; ++r) {
            uint8_t* row = buffer + r * stride;
            for (uint64_t i = 0; i < rowBytes; ++i)
                row[i] = PatternByte(y + r, static_cast<uint32_t>(first + i));
            std::memset(row + rowBytes, 0, stride - rowBytes);
        }
        return true;
    }
};

// A reader that leaves the rows as they are (the new file's zero bytes) and
// records each call; cheap enough for images of many megabytes.
struct ReaderCall {
    uint32_t x, y, w, h, bw, bh, pixelFormat;
    uint8_t* buffer;
};
struct CountingReader {
    std::vector<ReaderCall>* calls = nullptr;
    bool operator()(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t bw, uint32_t bh,
                    uint32_t pixelFormat, uint8_t* buffer) const {
        if (calls != nullptr) calls->push_back({x, y, w, h, bw, bh, pixelFormat, buffer});
        return true;
    }
};

// Every row of a level, read back through a read iterator (stride bytes each).
inline std::vector<uint8_t> ReadLevel(const vlm::MapFileProxyBitmap& level) {
    std::vector<uint8_t> bytes;
    vlm::ProxyIterator it;
    it.Init(&level, vlm::kFileMapRead);
    for (uint32_t r = 0; r < level.Height(); ++r) {
        const uint8_t* row = it.Next();
        if (row == nullptr) return {};
        bytes.insert(bytes.end(), row, row + level.Stride());
    }
    it.Release();
    return bytes;
}

// Writes `bytes` (stride bytes per row) into a level through a write iterator.
inline bool WriteLevel(vlm::MapFileProxyBitmap& level, const std::vector<uint8_t>& bytes) {
    vlm::ProxyIterator it;
    it.Init(&level, vlm::kFileMapWrite);
    for (uint32_t r = 0; r < level.Height(); ++r) {
        uint8_t* row = it.Next();
        if (row == nullptr) return false;
        std::memcpy(row, bytes.data() + uint64_t{r} * level.Stride(), level.Stride());
    }
    it.Release();
    return true;
}

}  // namespace vlmtest
