// Fuzz target: arbitrary file bytes registered as an image, then whole-image
// and region requests with display sizes and clips taken from the input.
#include <cstdlib>

#include "fuzz/FuzzBodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!vlm::fuzz::RunImageInput(data, size)) std::abort();
    return 0;
}
