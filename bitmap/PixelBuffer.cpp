// Pixel buffer allocation with an injectable failure.
#include "bitmap/PixelBuffer.h"

#include <cstdlib>

#include "bitmap/PixelFormat.h"
#include "platform/FaultCountdown.h"
#include "platform/Memory.h"

namespace vlm {
namespace {
FaultCountdown allocationFaults;
}  // namespace

uint8_t* AllocatePixelBuffer(uint64_t bytes) noexcept {
    if (bytes > kMaxBufferBytes || !allocationFaults.Allowed()) return nullptr;
    const size_t size = bytes == 0 ? 1 : static_cast<size_t>(bytes);
    if (size < kLargePageSize) return static_cast<uint8_t*>(std::malloc(size));
    // Large buffers on large pages: a display bitmap is written whole right
    // after it is allocated, and its first touch is then several times faster.
    void* buffer = nullptr;
    if (posix_memalign(&buffer, kLargePageSize, size) != 0) return nullptr;
    AdviseLargePages(buffer, size);
    return static_cast<uint8_t*>(buffer);
}

void FreePixelBuffer(uint8_t* buffer) noexcept { std::free(buffer); }

namespace detail {
void SetPixelBufferAllocFailAfter(int64_t successes) { allocationFaults.Arm(successes); }
}  // namespace detail

}  // namespace vlm
