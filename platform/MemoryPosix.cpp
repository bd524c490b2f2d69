// Large-page advice with madvise.
#include "platform/Memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace vlm {

void AdviseLargePages(void* address, size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    const uintptr_t begin = reinterpret_cast<uintptr_t>(address);
    const uintptr_t first = (begin + kLargePageSize - 1) & ~(uintptr_t{kLargePageSize} - 1);
    const uintptr_t end = (begin + bytes) & ~(uintptr_t{kLargePageSize} - 1);
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)address;
    (void)bytes;
#endif
}

void* AllocateBuffer(size_t bytes) noexcept {
    const size_t size = bytes == 0 ? 1 : bytes;
    if (size < kLargePageSize) return std::malloc(size);
    // Large buffers on large pages: a display bitmap is written whole right
    // after it is allocated, and its first touch is then several times faster.
    void* buffer = nullptr;
    if (posix_memalign(&buffer, kLargePageSize, size) != 0) return nullptr;
    AdviseLargePages(buffer, size);
    return buffer;
}

void FreeBuffer(void* buffer) noexcept { std::free(buffer); }

}  // namespace vlm
