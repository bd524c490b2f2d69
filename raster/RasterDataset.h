// A dataset opened by OpenRasterDataset, for code outside the raster layer:
// its size and its closing.
#pragma once

class GDALDataset;

namespace vlm {

// GDALClose; a null dataset is allowed.
void CloseRasterDataset(GDALDataset* dataset);

// The dataset's raster width and height in pixels (GDAL's own fields; no
// lock needed).
int RasterWidth(GDALDataset* dataset);
int RasterHeight(GDALDataset* dataset);

}  // namespace vlm
