// State of the file-mapping test seam (faults, a forced granularity, a view
// observer), shared by the POSIX and the Windows implementations.
#pragma once

#include <cstdint>

#include "platform/FileMapping.h"

namespace vlm {
namespace detail {

// Counts the call of `op` and says whether it is the one a test asked to fail.
bool InjectedFailure(FileMappingOp op);

// The granularity a test forced, or 0 for the system's own.
uint32_t ForcedAllocationGranularity();

// Tells a test's view observer, if one is set, of a view just made.
void ReportMappedView(uint64_t offset, uint64_t length, ViewAccess access);

}  // namespace detail
}  // namespace vlm
