// Fuzz target: arbitrary bytes as a TIFF file whose first directory is read
// and whose first strip is decoded as Group 4 rows.
#include <cstdlib>

#include "fuzz/FuzzBodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!vlm::fuzz::RunTiffStripInput(data, size)) std::abort();
    return 0;
}
