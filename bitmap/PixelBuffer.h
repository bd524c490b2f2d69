// Pixel buffers of the bitmaps the library makes, released with
// FreePixelBuffer (never delete[] or free) by whoever owns them. Large ones
// sit on large pages. Tests can make allocation fail.
#pragma once

#include <cstdint>

namespace vlm {

// A new buffer of `bytes` bytes (contents unspecified), or null when memory
// cannot be had or `bytes` reaches 2^31 (buffers are described with a signed
// 32-bit stride and sized in 32 bits by the host).
uint8_t* AllocatePixelBuffer(uint64_t bytes) noexcept;
void FreePixelBuffer(uint8_t* buffer) noexcept;

namespace detail {
// The next `successes` allocations succeed, later ones fail; negative: never fail.
void SetPixelBufferAllocFailAfter(int64_t successes);
}  // namespace detail

}  // namespace vlm
