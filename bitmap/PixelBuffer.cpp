// Pixel buffer allocation with an injectable failure.
#include "bitmap/PixelBuffer.h"

#include <cstdlib>

#include "bitmap/PixelFormat.h"
#include "platform/FaultCountdown.h"
#include "platform/Memory.h"

namespace vlm {
namespace {
// Puts a size limit and a test countdown in front of the platform's buffer allocation.
FaultCountdown allocationFaults;
}  // namespace

uint8_t* AllocatePixelBuffer(uint64_t bytes) noexcept {
    // The limit is tested first, so an oversized request never reaches the countdown: 2^31 - 1
    // bytes may pass, 2^31 is refused.
    if (bytes > kMaxBufferBytes || !allocationFaults.Allowed()) return nullptr;
    return static_cast<uint8_t*>(AllocateBuffer(static_cast<size_t>(bytes)));
}

void FreePixelBuffer(uint8_t* buffer) noexcept { FreeBuffer(buffer); }

namespace detail {
void SetPixelBufferAllocFailAfter(int64_t successes) { allocationFaults.Arm(successes); }
}  // namespace detail

}  // namespace vlm
