// Pixel buffer allocation with an injectable failure.
#include "bitmap/PixelBuffer.h"

#include <atomic>
#include <new>

#include "bitmap/PixelFormat.h"

namespace vlm {
namespace {
std::atomic<int64_t> successesLeft{-1};

bool AllocationAllowed() {
    int64_t left = successesLeft.load();
    while (left >= 0) {
        if (left == 0) return false;
        if (successesLeft.compare_exchange_weak(left, left - 1)) return true;
    }
    return true;
}
}  // namespace

uint8_t* AllocatePixelBuffer(uint64_t bytes) noexcept {
    if (bytes > kMaxBufferBytes || !AllocationAllowed()) return nullptr;
    return new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes];
}

void FreePixelBuffer(uint8_t* buffer) noexcept { delete[] buffer; }

namespace detail {
void SetPixelBufferAllocFailAfter(int64_t successes) { successesLeft.store(successes); }
}  // namespace detail

}  // namespace vlm
