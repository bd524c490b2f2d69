// Large-page advice with madvise.
#include "platform/Memory.h"

#include <sys/mman.h>

#include <cstdint>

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

}  // namespace vlm
