// Band packing: one raster band of a source window, resampled by GDAL to the
// size of a pixel buffer, written into the bytes its colour interpretation
// and the buffer's pixel format call for.
#pragma once

#include <gdal_priv.h>

#include <cstdint>

#include "VlmGDAL.h"
#include "platform/Lock.h"

namespace vlm {

// Reads band `band` (1-based index `bandIndex` within its dataset) over the
// window x, y, w, h of the full-resolution image, resampled to info.width x
// info.height, and packs its samples into the buffer that `info` describes.
// The buffer is the caller's and must have been zero-filled before the first
// band is packed; only this band's channel is written.
//
// A band that has no usable colour interpretation for the pixel format, or
// whose colour table is missing or empty, leaves the buffer as it was; a band
// whose read fails leaves its channel as the zero-filled buffer had it, or as
// a lower band wrote it, and makes the result false (true otherwise).
// `datasetLock` (the entry's dataset lock) is held around every call into
// GDAL (the band's colour interpretation and table, the read), never during
// packing. The buffer is touched by the calling thread only.
bool PackBand(RecursiveLock& datasetLock, GDALRasterBand* band, const PixelBufferInfo& info,
              uint32_t x, uint32_t y, uint32_t w, uint32_t h, int bandIndex);

// A source window whose rows start and end between whole rows: the part of a
// larger read that one band of its buffer rows samples.
struct SourceRows {
    double yOff;
    double ySize;
};

// PackBand over the window x .. x + w, rows.yOff .. rows.yOff + rows.ySize,
// given to GDAL as a floating-point window: with nearest-neighbour sampling
// each buffer row then samples the source row the larger read would have.
bool PackBandRows(RecursiveLock& datasetLock, GDALRasterBand* band, const PixelBufferInfo& info,
                  uint32_t x, uint32_t w, const SourceRows& rows, int bandIndex);

// Every band of `dataset` in one GDAL read, when each is an 8-bit band that
// PackBand would copy into a channel of its own and together they fill the
// first channels of each pixel (B, G, R; A or the fourth CMYK byte): GDAL
// then decodes each block once for all bands instead of once per band, and
// writes the bytes the band-by-band reads would. `rows`, when given, is a
// fractional source window as for PackBandRows. False when the bands are not
// of that kind or the read fails; the buffer's channels are then as zero as
// before, for the band-by-band reads to follow.
bool PackBandsTogether(RecursiveLock& datasetLock, GDALDataset* dataset,
                       const PixelBufferInfo& info, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                       const SourceRows* rows = nullptr);

namespace detail {

// What one band contributes to a pixel buffer.
enum class PackKind {
    None,           // nothing is written
    Channel,        // the low byte of each sample into byte `offset` of each pixel
    GrayExpand,     // gray v as the 16-bit value v * 257 (or via the colour table)
    PaletteToGray,  // colour table, first component << 8, as 16-bit gray
    PaletteToArgb,  // colour table as blue, green, red, alpha
};

struct PackAction {
    PackKind kind = PackKind::None;
    uint32_t offset = 0;  // byte within the pixel, for Channel only
};

// The dispatch on colour interpretation, pixel format and band index.
PackAction ChoosePackAction(GDALColorInterp interp, uint32_t pixelFormat, int bandIndex);

// Whether 8-bit bands whose samples are channel copies are read by GDAL
// straight into the pixel layout (true, the default) or through 32-bit
// samples like every other band. Tests turn it off to compare the two.
void SetDirectByteReads(bool enabled);
// Whether PackBandsTogether reads at all (true, the default); tests turn it
// off to compare with the band-by-band reads.
void SetBandsTogether(bool enabled);

}  // namespace detail
}  // namespace vlm
