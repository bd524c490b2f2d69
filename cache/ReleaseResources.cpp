// Placeholder until releasing lands.
#include "cache/ReleaseResources.h"

namespace vlm {
void ReleaseResources(const wchar_t*, bool) {}
void CancelReleaseResources(void*) {}
}  // namespace vlm
