// Fuzz target: arbitrary text answered by the host's settings callback and
// taken as a file name by the name conversions.
#include <cstdlib>

#include "fuzz/FuzzBodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!vlm::fuzz::RunSettingsInput(data, size)) std::abort();
    return 0;
}
