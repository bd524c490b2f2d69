// Extra dataset handles of an image: opening and checking them.
#include "raster/DatasetHandles.h"

#include <gdal_priv.h>

#include <cstring>

#include "raster/OpenRasterDataset.h"
#include "raster/RasterDataset.h"

namespace vlm {

// Keeps several open datasets of one image, so that each worker can read through its own, since a
// GDAL dataset must not be used by two threads at once. Open fills the list, the block queries
// look only at its first entry, and closing empties it.
DatasetHandles::~DatasetHandles() { Close(); }

void DatasetHandles::Close() {
    for (GDALDataset* handle : handles_) CloseRasterDataset(handle);
    handles_.clear();
}

size_t DatasetHandles::Open(const wchar_t* fullPath, int wanted, uint32_t width, uint32_t height,
                          int bandCount) {
    for (int k = 0; k < wanted; ++k) {
        // Never a switch of the current directory: these opens run beside
        // the host's threads, which resolve relative names against it.
        GDALDataset* handle = OpenRasterDatasetInPlace(fullPath);
        // Handles opened earlier stay usable, so the caller must go by the returned count, not by
        // wanted.
        if (handle == nullptr) break;
        const bool same = static_cast<uint32_t>(handle->GetRasterXSize()) == width &&
                          static_cast<uint32_t>(handle->GetRasterYSize()) == height &&
                          handle->GetRasterCount() == bandCount;
        if (!same) {
            // Not yet in the list, so Close would never reach it.
            CloseRasterDataset(handle);
            break;
        }
        handles_.push_back(handle);
        const GDALDriver* driver = handle->GetDriver();
        // Tested after the handle is stored: with wanted at 4, a GTiff can yield four handles,
        // another driver just one.
        if (driver == nullptr || std::strcmp(driver->GetDescription(), "GTiff") != 0) break;
    }
    return handles_.size();
}

bool DatasetHandles::BlocksDecodeApart() const {
    if (handles_.empty()) return false;
    const GDALDriver* driver = handles_[0]->GetDriver();
    return driver != nullptr && std::strcmp(driver->GetDescription(), "GTiff") == 0;
}

void DatasetHandles::BlockSize(int& columns, int& rows) const {
    // Both stay 0 when there is no handle or no first band.
    columns = rows = 0;
    GDALRasterBand* band = handles_.empty() ? nullptr : handles_[0]->GetRasterBand(1);
    if (band != nullptr) band->GetBlockSize(&columns, &rows);
}

uint32_t DatasetHandles::BlockRows() const {
    int columns = 0, rows = 0;
    BlockSize(columns, rows);
    // Falls back to 1, so the result can serve as a divisor or step.
    return rows > 0 ? static_cast<uint32_t>(rows) : 1;
}

uint32_t DatasetHandles::BlockColumns() const {
    int columns = 0, rows = 0;
    BlockSize(columns, rows);
    // Unlike BlockRows, 0 here tells the caller that the width is unknown.
    return columns > 0 ? static_cast<uint32_t>(columns) : 0;
}

}  // namespace vlm
