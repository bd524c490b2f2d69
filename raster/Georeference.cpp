// Georeferencing queries: each call opens its own dataset of the file, reads
// the affine geotransform and closes the dataset again.
#include "raster/Georeference.h"

#include <gdal.h>
#include <gdal_priv.h>

#include "raster/OpenRasterDataset.h"

namespace vlm {

bool IsGetPosAvailable(const wchar_t* fileName) {
    detail::ScopedDataset dataset(OpenRasterDataset(fileName));
    if (!dataset) return false;
    double padfTransform[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    return dataset->GetGeoTransform(padfTransform) == CE_None;
}

bool GetPos(const wchar_t* fileName, double* a, double* b, double* c, double* d, double* e,
            double* f) {
    *a = 1.0;
    *b = 0.0;
    *c = 0.0;
    *d = 1.0;
    *e = 0.0;
    *f = 0.0;
    detail::ScopedDataset dataset(OpenRasterDataset(fileName));
    if (!dataset) return false;
    // GDAL's default transform, so that a driver which reports no transform
    // without filling one still yields the identity.
    double padfTransform[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    const bool answer = dataset->GetGeoTransform(padfTransform) == CE_None;
    *a = padfTransform[1];
    *b = padfTransform[2];
    *c = padfTransform[4];
    *d = padfTransform[5];
    *e = padfTransform[0];
    *f = padfTransform[3];
    return answer;
}

}  // namespace vlm
