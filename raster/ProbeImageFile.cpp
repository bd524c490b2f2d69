// Placeholder until the probe lands.
#include "raster/ProbeImageFile.h"

namespace vlm {
bool ProbeImageFile(const wchar_t*, uint32_t* width, uint32_t* height, uint32_t* bandCount,
                    const char** driverShortName, const char** driverLongName, bool* isTwoColour,
                    uint32_t*) {
    *width = *height = *bandCount = 0;
    *driverShortName = *driverLongName = nullptr;
    *isTwoColour = false;
    return false;
}
}  // namespace vlm
