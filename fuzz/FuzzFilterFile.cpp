// Fuzz target: arbitrary bytes as the filter file beside the library, read
// into buffers of sizes taken from the input.
#include <cstdlib>

#include "fuzz/FuzzBodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!vlm::fuzz::RunFilterFileInput(data, size)) std::abort();
    return 0;
}
