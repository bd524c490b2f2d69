// Large-page advice on Windows: none. Large pages need a privilege that a
// host rarely holds and must be asked for when memory is allocated, not after.
#include "platform/Memory.h"

namespace vlm {

void AdviseLargePages(void* address, size_t bytes) noexcept {
    (void)address;
    (void)bytes;
}

}  // namespace vlm
