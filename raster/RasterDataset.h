// Closing a dataset opened by OpenRasterDataset, for code outside the raster layer.
#pragma once

class GDALDataset;

namespace vlm {

// GDALClose; a null dataset is allowed.
void CloseRasterDataset(GDALDataset* dataset);

}  // namespace vlm
