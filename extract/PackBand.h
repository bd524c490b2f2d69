// Band packing: one raster band of a source window, resampled by GDAL to the
// size of a pixel buffer, written into the bytes its colour interpretation
// and the buffer's pixel format call for.
#pragma once

#include <gdal_priv.h>

#include <cstdint>

#include <vector>

#include "VlmGDAL.h"
#include "platform/Lock.h"
#include "raster/Rendering.h"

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
//
// `rendering` (null: the plain packing) may stretch the band: a band with an
// active stretch that is drawn as a red, green, blue or gray channel is
// mapped linearly to 0..255, or to 0..65,535 for 16-bit gray (16-bit samples
// through a lookup table, the others read as real numbers). With its grayInArgb set, a gray band fills the blue, green and red
// bytes of PixelFormat32bppARGB.
bool PackBand(RecursiveLock& datasetLock, GDALRasterBand* band, const PixelBufferInfo& info,
              uint32_t x, uint32_t y, uint32_t w, uint32_t h, int bandIndex,
              const ImageRendering* rendering = nullptr);

// A source window whose edges may lie between whole pixels: the part of a
// larger read that one block of its buffer's rows and columns samples.
struct SourceWindow {
    double xOff;
    double yOff;
    double xSize;
    double ySize;
};

// The whole pixels (x, y, w, h) that hold `window`, within a raster of the
// given size; false when nothing is left or the window is out of range.
bool EnclosingWindow(const SourceWindow& window, int rasterColumns, int rasterRows, int& x, int& y,
                     int& w, int& h);

// PackBand over `window`, given to GDAL as a floating-point window: with
// nearest-neighbour sampling each buffer pixel then samples the source pixel
// the larger read would have. An empty window packs nothing and is no failure.
bool PackBandWindow(RecursiveLock& datasetLock, GDALRasterBand* band, const PixelBufferInfo& info,
                    const SourceWindow& window, int bandIndex,
                    const ImageRendering* rendering = nullptr);

// The alpha byte of a PixelFormat32bppARGB buffer from the GDAL masks of the
// bands `maskBands` (1-based) of `dataset`, read over the same window and
// resampled as the bands are: 0 where every one of them is 0 (invalid), 255
// elsewhere; where a mask cannot be read, 255. `window`, when given, is a
// floating-point source window as for PackBandWindow. Nothing for other formats or
// no bands. `datasetLock` is held around every call into GDAL.
void PackMaskAlpha(RecursiveLock& datasetLock, GDALDataset* dataset, const PixelBufferInfo& info,
                   uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                   const std::vector<int>& maskBands, const SourceWindow* window = nullptr);

// Every band of `dataset` in one GDAL read, when each is an 8-bit band that
// PackBand would copy into a channel of its own and together they fill the
// first channels of each pixel (B, G, R; A or the fourth CMYK byte): GDAL
// then decodes each block once for all bands instead of once per band, and
// writes the bytes the band-by-band reads would. The bands are asked for in
// ascending order, whatever channels they fill. `window`, when given, is a
// floating-point source window as for PackBandWindow (x, y, w, h are then
// not used), and `readFrom`, when given, the dataset read instead of
// `dataset` (an overview of it: the channels still follow `dataset`'s
// bands). False when the bands are not of that kind or the read fails; the
// buffer's channels are then as zero as before, for the band-by-band reads
// to follow.
bool PackBandsTogether(RecursiveLock& datasetLock, GDALDataset* dataset,
                       const PixelBufferInfo& info, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                       const SourceWindow* window = nullptr, GDALDataset* readFrom = nullptr);

// Reads bands bandMap[0 .. count) of `from` over x, y, w, h, resampled to
// bw x bh, as bytes into the channels offsets[k] of the pixels at `scan0`
// (pixelBytes a pixel, `stride` a row): bands whose channels step by one byte
// from band to band (B, G, R from R, G, B; CMYK) in one call, in place, with a
// band spacing of +1 or -1, a band that breaks the step in the next call.
// `lock`, when given, is held around each call; `extra` may be null. The
// first failure's error, CE_None when every call succeeded.
CPLErr ReadBandsIntoChannels(GDALDataset* from, RecursiveLock* lock, int x, int y, int w, int h,
                             uint8_t* scan0, int bw, int bh, uint64_t pixelBytes,
                             uint64_t stride, const int* bandMap, const int* offsets, int count,
                             GDALRasterIOExtraArg* extra);

// Whether PackBandsTogether reads `dataset`'s bands into `pixelFormat`;
// `offsets`, when given, then receives the byte of the pixel each band fills
// (offsets[k] for band k + 1, as many as the dataset has bands).
bool ReadsBandsTogether(RecursiveLock& datasetLock, GDALDataset* dataset, uint32_t pixelFormat,
                        int* offsets = nullptr);

// The values PackBand writes for samples 0 and 1 of `band` (1-based index
// `bandIndex`) into PixelFormat16bppGrayScale with `rendering`: a gray band's
// v * 257, a palette band's colour table. False when it writes nothing for
// them or maps them otherwise (a stretch). `datasetLock` is held throughout.
bool PackedGrayLevels(RecursiveLock& datasetLock, GDALRasterBand* band, int bandIndex,
                      const ImageRendering* rendering, uint16_t levels[2]);

namespace detail {

// What one band contributes to a pixel buffer.
enum class PackKind {
    None,           // nothing is written
    Channel,        // the low byte of each sample into byte `offset` of each pixel
    GrayExpand,     // gray v as the 16-bit value v * 257 (or via the colour table)
    PaletteToGray,  // colour table, first component << 8, as 16-bit gray
    PaletteToArgb,  // colour table as blue, green, red, alpha
    GrayToArgb,     // gray v as blue, green and red bytes v of a 32-bit pixel
};

struct PackAction {
    PackKind kind = PackKind::None;
    uint32_t offset = 0;  // byte within the pixel, for Channel only
};

// The dispatch on colour interpretation, pixel format and band index;
// `grayInArgb` draws gray bands into PixelFormat32bppARGB (GrayToArgb).
PackAction ChoosePackAction(GDALColorInterp interp, uint32_t pixelFormat, int bandIndex,
                            bool grayInArgb = false);

// Whether 8-bit bands whose samples are channel copies are read by GDAL
// straight into the pixel layout (true, the default) or through 32-bit
// samples like every other band. Tests turn it off to compare the two.
void SetDirectByteReads(bool enabled);
// Whether PackBandsTogether reads at all (true, the default); tests turn it
// off to compare with the band-by-band reads.
void SetBandsTogether(bool enabled);

}  // namespace detail
}  // namespace vlm
