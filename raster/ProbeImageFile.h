// The pixel-format probe: size, bands, driver names, pixel format and the
// two-colour flag of an image file, learnt without reading a pixel.
#pragma once

#include <cstdint>

namespace vlm {

struct ImageRendering;

// Opens the file (locale conversion), surveys its bands and closes it again.
// True when the file opened. On failure width, height, bandCount are 0, the
// names null, isTwoColour false and pixelFormat untouched. The name pointers
// point into GDAL's driver registry and stay valid; null when the dataset has
// no driver. Undefined bands 1 to 3 are taken as red, green and blue on the
// probe's own dataset only: nothing is written beside or into the file. Keeps
// nothing between calls and takes no lock. All addresses must be valid.
//
// `rendering`, when given and its transparentNoData set, makes an image whose
// drawn bands have a GDAL mask (nodata, a per-dataset mask or an alpha band)
// PixelFormat32bppARGB, two-colour flag cleared, unless it is CMYK (which has
// no alpha byte); the probe then fills its grayInArgb, maskBands and
// alphaWeighted. Without it, or with transparentNoData clear, nothing changes.
bool ProbeImageFile(const wchar_t* fileName, uint32_t* width, uint32_t* height,
                    uint32_t* bandCount, const char** driverShortName,
                    const char** driverLongName, bool* isTwoColour, uint32_t* pixelFormat,
                    ImageRendering* rendering = nullptr);

}  // namespace vlm
