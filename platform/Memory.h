// Hints to the system about how the library's large buffers are used.
#pragma once

#include <cstddef>

namespace vlm {

// Size and alignment of the system's large pages (2 MiB on x86-64).
inline constexpr size_t kLargePageSize = size_t{2} << 20;

// Asks for large pages under [address, address + bytes): a fresh pixel buffer
// is then faulted in a few large pages instead of thousands of small ones,
// which on first touch is several times faster. Only a hint; never fails.
void AdviseLargePages(void* address, size_t bytes) noexcept;

// `bytes` (at least 1) of memory, aligned to kLargePageSize when that large
// and advised onto large pages; null when there is none. Released only with
// FreeBuffer.
void* AllocateBuffer(size_t bytes) noexcept;
void FreeBuffer(void* buffer) noexcept;

}  // namespace vlm
