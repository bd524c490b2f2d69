// Pixel buffer allocation with an injectable failure.
#include "bitmap/PixelBuffer.h"

#include <new>

#include "bitmap/PixelFormat.h"
#include "platform/FaultCountdown.h"

namespace vlm {
namespace {
FaultCountdown allocationFaults;
}  // namespace

uint8_t* AllocatePixelBuffer(uint64_t bytes) noexcept {
    if (bytes > kMaxBufferBytes || !allocationFaults.Allowed()) return nullptr;
    return new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes];
}

void FreePixelBuffer(uint8_t* buffer) noexcept { delete[] buffer; }

namespace detail {
void SetPixelBufferAllocFailAfter(int64_t successes) { allocationFaults.Arm(successes); }
}  // namespace detail

}  // namespace vlm
