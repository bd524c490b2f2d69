// Dataset closing.
#include "raster/RasterDataset.h"

#include <gdal_priv.h>

namespace vlm {

void CloseRasterDataset(GDALDataset* dataset) {
    if (dataset != nullptr) GDALClose(GDALDataset::ToHandle(dataset));
}

}  // namespace vlm
