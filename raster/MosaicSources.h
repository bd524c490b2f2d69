// The sources of a VRT mosaic that only places whole windows of 8-bit files
// side by side, so that its rows can be read from the files themselves: GDAL's
// VRT read first fills a pixel-interleaved buffer with the background value
// by value, per band, and then reads each source into a buffer of its own.
#pragma once

#include <string>
#include <vector>

class GDALDataset;

namespace vlm {

// One source: its window at srcX, srcY of `path` lands at dstX, dstY of the
// mosaic, w x h pixels, unscaled; bands[k] is the file's band of the
// mosaic's band k + 1.
struct MosaicSource {
    std::string path;
    int srcX = 0, srcY = 0, dstX = 0, dstY = 0, w = 0, h = 0;
    std::vector<int> bands;
};

// The sources in the mosaic's order: a later one is drawn over an earlier
// one, and what none covers is 0.
struct MosaicLayout {
    int columns = 0;
    int rows = 0;
    std::vector<MosaicSource> sources;
};

// Describes `dataset` when it is a VRT whose every band is an 8-bit band of
// simple sources without nodata, mask, scaling or open options, the same
// windows of the same files in every band, named as GDAL names them; false
// for any other dataset. The caller holds the dataset's lock.
bool DescribeMosaicSources(GDALDataset* dataset, MosaicLayout& layout);

}  // namespace vlm
