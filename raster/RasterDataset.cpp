// Dataset size and closing.
#include "raster/RasterDataset.h"

#include <gdal_priv.h>

namespace vlm {

void CloseRasterDataset(GDALDataset* dataset) {
    if (dataset != nullptr) GDALClose(GDALDataset::ToHandle(dataset));
}

// Unlike closing, both size queries dereference the pointer at once, so it must be non-null and
// still open.
int RasterWidth(GDALDataset* dataset) { return dataset->GetRasterXSize(); }

int RasterHeight(GDALDataset* dataset) { return dataset->GetRasterYSize(); }

}  // namespace vlm
