// Placeholder until dataset opening lands.
#include "raster/OpenRasterDataset.h"

namespace vlm {
GDALDataset* OpenRasterDataset(const wchar_t*, NameConversion) { return nullptr; }
}  // namespace vlm
