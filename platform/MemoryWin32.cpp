// Large-page advice on Windows: none. Large pages need a privilege that a
// host rarely holds and must be asked for when memory is allocated, not after.
#include "platform/Memory.h"

#include <malloc.h>

namespace vlm {

void AdviseLargePages(void* address, size_t bytes) noexcept {
    (void)address;
    (void)bytes;
}

void* AllocateBuffer(size_t bytes) noexcept {
    const size_t size = bytes == 0 ? 1 : bytes;
    // One allocator for every size, so that FreeBuffer needs no record of it.
    return _aligned_malloc(size, size < kLargePageSize ? 64 : kLargePageSize);
}

void FreeBuffer(void* buffer) noexcept { _aligned_free(buffer); }

}  // namespace vlm
