// Band packing: the dispatch on colour interpretation and pixel format, the
// GDAL read under the dataset lock and the single pass that writes pixels.
#include "extract/PackBand.h"

#include <cpl_vsi.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bitmap/PixelFormat.h"

namespace vlm {
namespace detail {
namespace {
std::atomic<bool> directByteReads{true};
std::atomic<bool> bandsTogether{true};
}  // namespace

void SetDirectByteReads(bool enabled) { directByteReads.store(enabled); }
void SetBandsTogether(bool enabled) { bandsTogether.store(enabled); }

PackAction ChoosePackAction(GDALColorInterp interp, uint32_t pixelFormat, int bandIndex,
                            bool grayInArgb) {
    const bool rgbTarget = pixelFormat == PixelFormat32bppARGB || pixelFormat == PixelFormat24bppRGB;
    const bool cmykTarget = pixelFormat == PixelFormat32bppCMYK;
    const auto channel = [](uint32_t offset) { return PackAction{PackKind::Channel, offset}; };

    // Undefined bands, and gray bands in an RGB buffer, stand for red, green
    // and blue by their position; later ones have no place.
    if (interp == GCI_Undefined ||
        (interp == GCI_GrayIndex && pixelFormat == PixelFormat24bppRGB)) {
        switch (bandIndex) {
            case 1: interp = GCI_RedBand; break;
            case 2: interp = GCI_GreenBand; break;
            case 3: interp = GCI_BlueBand; break;
            default: return {};
        }
    }

    switch (interp) {
        case GCI_GrayIndex:
            if (pixelFormat == PixelFormat16bppGrayScale) return {PackKind::GrayExpand, 0};
            if (pixelFormat == PixelFormat32bppARGB && grayInArgb) return {PackKind::GrayToArgb, 0};
            return {};
        case GCI_PaletteIndex:
            if (pixelFormat == PixelFormat16bppGrayScale) return {PackKind::PaletteToGray, 0};
            if (pixelFormat == PixelFormat32bppARGB) return {PackKind::PaletteToArgb, 0};
            return {};
        case GCI_RedBand: return rgbTarget ? channel(2) : PackAction{};
        case GCI_GreenBand: return rgbTarget ? channel(1) : PackAction{};
        case GCI_BlueBand: return rgbTarget ? channel(0) : PackAction{};
        case GCI_AlphaBand:
            return pixelFormat == PixelFormat32bppARGB ? channel(3) : PackAction{};
        case GCI_CyanBand: return cmykTarget ? channel(3) : PackAction{};
        case GCI_MagentaBand: return cmykTarget ? channel(2) : PackAction{};
        case GCI_YellowBand: return cmykTarget ? channel(1) : PackAction{};
        case GCI_BlackBand: return cmykTarget ? channel(0) : PackAction{};
        default: return {};
    }
}

}  // namespace detail

namespace {

using detail::PackAction;
using detail::PackKind;

struct VsiFreeDeleter {
    void operator()(void* p) const noexcept { VSIFree(p); }
};
using SampleBuffer = std::unique_ptr<uint32_t, VsiFreeDeleter>;

// The geometry of the target buffer, all in 64 bits.
struct Target {
    uint8_t* scan0;
    uint64_t width;
    uint64_t height;
    uint64_t stride;
    uint64_t bytesPerPixel;
};

// A buffer description we can write into without leaving it: rows of at
// least width pixels, sizes that GDAL's int parameters can carry.
bool DescribeTarget(const PixelBufferInfo& info, Target& target) {
    if (info.scan0 == nullptr || info.width == 0 || info.height == 0 || info.stride <= 0)
        return false;
    if (info.width > INT_MAX || info.height > INT_MAX) return false;
    target.scan0 = info.scan0;
    target.width = info.width;
    target.height = info.height;
    target.stride = static_cast<uint64_t>(info.stride);
    target.bytesPerPixel = BytesPerPixel(info.pixelFormat);
    return target.stride >= target.width * target.bytesPerPixel;
}

// The colour table expanded once per call. Entries GDAL will not give as RGB
// (gray, CMYK and HLS tables) are taken with their raw components, so that a
// gray table yields its gray values instead of undefined memory.
bool ReadColorEntries(GDALRasterBand* band, std::vector<GDALColorEntry>& entries) {
    const GDALColorTable* table = band->GetColorTable();
    if (table == nullptr) return false;
    const int count = table->GetColorEntryCount();
    // An empty table has no entry 0 to draw out-of-range indices with.
    if (count <= 0) return false;
    entries.assign(static_cast<size_t>(count), GDALColorEntry{0, 0, 0, 0});
    for (int i = 0; i < count; ++i) {
        GDALColorEntry entry{0, 0, 0, 0};
        if (!table->GetColorEntryAsRGB(i, &entry)) {
            const GDALColorEntry* raw = table->GetColorEntry(i);
            if (raw != nullptr) entry = *raw;
        }
        entries[static_cast<size_t>(i)] = entry;
    }
    return true;
}

// Lookup tables hold the pixel bytes in memory order.
bool BuildGrayTable(GDALRasterBand* band, std::vector<uint16_t>& table) {
    std::vector<GDALColorEntry> entries;
    if (!ReadColorEntries(band, entries)) return false;
    table.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint8_t bytes[2] = {0, static_cast<uint8_t>(entries[i].c1 & 0xFF)};
        std::memcpy(&table[i], bytes, 2);
    }
    return true;
}

bool BuildArgbTable(GDALRasterBand* band, std::vector<uint32_t>& table) {
    std::vector<GDALColorEntry> entries;
    if (!ReadColorEntries(band, entries)) return false;
    table.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const GDALColorEntry& e = entries[i];
        const uint8_t bytes[4] = {static_cast<uint8_t>(e.c3 & 0xFF), static_cast<uint8_t>(e.c2 & 0xFF),
                                  static_cast<uint8_t>(e.c1 & 0xFF), static_cast<uint8_t>(e.c4 & 0xFF)};
        std::memcpy(&table[i], bytes, 4);
    }
    return true;
}

// Sample positions per row of the 32-bit sample buffer, so that sample row i
// maps onto pixel row i; 0 for formats nothing is packed into.
uint64_t PositionsPerRow(uint32_t pixelFormat, uint64_t stride) {
    switch (pixelFormat) {
        case PixelFormat32bppARGB:
        case PixelFormat32bppCMYK: return stride / 4;
        case PixelFormat24bppRGB: return stride / 3;
        case PixelFormat16bppGrayScale: return stride / 2;
        default: return 0;
    }
}

// The single pass over the samples. Sample row i, position j lands at byte
// i * stride + j * bytesPerPixel (+ the channel offset): for 24-bit rows this
// is the walk of stride / 3 positions followed by the stride % 3 leftover
// bytes. Positions from `width` on hold nothing GDAL wrote, so they are not
// copied and the row tail keeps what it had.
template <uint64_t PixelBytes, typename Sample, typename Store>
void PackSamples(const Target& t, const Sample* samples, uint64_t positionsPerRow, Store store) {
    for (uint64_t row = 0; row < t.height; ++row) {
        const Sample* in = samples + row * positionsPerRow;
        uint8_t* out = t.scan0 + row * t.stride;
        for (uint64_t j = 0; j < t.width; ++j) store(out + j * PixelBytes, in[j]);
    }
}

template <uint64_t PixelBytes, typename Sample>
void CopyChannel(const Target& t, const Sample* samples, uint64_t positionsPerRow, uint32_t k) {
    const auto store = [k](uint8_t* px, Sample s) { px[k] = static_cast<uint8_t>(s); };
    PackSamples<PixelBytes>(t, samples, positionsPerRow, store);
}

// Channel copies of 8-bit bands: GDAL writes the samples straight into the
// pixel bytes. Used only when no lower band writes the same byte, so that a
// failed read, which may have written part of the channel, can put the
// channel back to the zeros it had.
bool CanReadBytesDirectly(GDALRasterBand* band, uint32_t pixelFormat, int bandIndex,
                          uint32_t offset, bool grayInArgb) {
    if (!detail::directByteReads.load() || band->GetRasterDataType() != GDT_Byte) return false;
    GDALDataset* dataset = band->GetDataset();
    if (dataset == nullptr || bandIndex < 1 || bandIndex > dataset->GetRasterCount()) return false;
    for (int lower = 1; lower < bandIndex; ++lower) {
        GDALRasterBand* other = dataset->GetRasterBand(lower);
        if (other == nullptr) continue;
        const PackAction action = detail::ChoosePackAction(other->GetColorInterpretation(),
                                                           pixelFormat, lower, grayInArgb);
        if (action.kind == PackKind::PaletteToArgb || action.kind == PackKind::GrayToArgb)
            return false;
        if (action.kind == PackKind::Channel && action.offset == offset) return false;
    }
    return true;
}

bool ReadBytesDirectly(RecursiveLock& datasetLock, GDALRasterBand* band, const Target& t,
                       int x, int y, int w, int h, uint32_t offset, GDALRasterIOExtraArg* extra) {
    uint8_t* first = t.scan0 + offset;
    CPLErr err;
    {
        LockGuard guard(datasetLock);
        err = band->RasterIO(GF_Read, x, y, w, h, first, static_cast<int>(t.width),
                             static_cast<int>(t.height), GDT_Byte,
                             static_cast<GSpacing>(t.bytesPerPixel),
                             static_cast<GSpacing>(t.stride), extra);
    }
    if (err == CE_None) return true;
    for (uint64_t row = 0; row < t.height; ++row) {
        uint8_t* out = first + row * t.stride;
        for (uint64_t j = 0; j < t.width; ++j) out[j * t.bytesPerPixel] = 0;
    }
    return false;
}

// Whether a stretch applies to what this band packs: colour and gray
// channels; never alpha, CMYK or colour tables.
bool Stretchable(PackAction action, uint32_t pixelFormat) {
    switch (action.kind) {
        case PackKind::Channel:
            return (pixelFormat == PixelFormat24bppRGB || pixelFormat == PixelFormat32bppARGB) &&
                   action.offset < 3;
        case PackKind::GrayExpand:
        case PackKind::GrayToArgb: return true;
        default: return false;
    }
}

// 16-bit samples: a lookup in the table of every value they can hold, the
// image's own when it was made for this range of outputs, else one made for
// this call.
class TableMap {
public:
    TableMap(const BandStretch& stretch, uint32_t maxOut, int32_t lowest) {
        if (stretch.lookup && stretch.lookupMax == maxOut && stretch.lookupLowest == lowest) {
            table_ = stretch.lookup;
        } else {
            table_ = MakeStretchLookup(stretch, maxOut, lowest);
        }
        lowest_ = lowest;
        data_ = table_->data();
    }
    uint32_t operator()(int32_t v) const {
        const auto i = static_cast<uint32_t>(v - lowest_);
        return i < 65536 ? data_[i] : 0;
    }

private:
    std::shared_ptr<const std::vector<uint16_t>> table_;
    const uint16_t* data_ = nullptr;
    int32_t lowest_ = 0;
};

// `makeMap(maxOut)` gives the map of a sample onto 0 .. maxOut.
template <typename Sample, typename MakeMap>
void PackStretched(const Target& t, const Sample* in, uint64_t positionsPerRow, PackAction action,
                   const MakeMap& makeMap) {
    switch (action.kind) {
        case PackKind::Channel: {
            const auto map = makeMap(255);
            const uint32_t k = action.offset;
            const auto store = [k, &map](uint8_t* px, Sample v) {
                px[k] = static_cast<uint8_t>(map(v));
            };
            if (t.bytesPerPixel == 3)
                PackSamples<3>(t, in, positionsPerRow, store);
            else
                PackSamples<4>(t, in, positionsPerRow, store);
            break;
        }
        case PackKind::GrayExpand: {
            // Full 16-bit precision, little-endian.
            const auto map = makeMap(65535);
            PackSamples<2>(t, in, positionsPerRow, [&map](uint8_t* px, Sample v) {
                const uint32_t g = map(v);
                px[0] = static_cast<uint8_t>(g);
                px[1] = static_cast<uint8_t>(g >> 8);
            });
            break;
        }
        case PackKind::GrayToArgb: {
            const auto map = makeMap(255);
            PackSamples<4>(t, in, positionsPerRow, [&map](uint8_t* px, Sample v) {
                px[0] = px[1] = px[2] = static_cast<uint8_t>(map(v));
            });
            break;
        }
        default: break;
    }
}

// The unstretched packing of one band's samples (32-bit, or the bytes of an
// 8-bit band), colour tables already expanded.
template <typename Sample>
void PackPlain(const Target& t, const Sample* in, uint64_t positionsPerRow, PackAction action,
               const std::vector<uint16_t>& grayTable, const std::vector<uint32_t>& argbTable) {
    switch (action.kind) {
        case PackKind::Channel:
            if (t.bytesPerPixel == 3)
                CopyChannel<3>(t, in, positionsPerRow, action.offset);
            else
                CopyChannel<4>(t, in, positionsPerRow, action.offset);
            break;
        case PackKind::GrayExpand:
            PackSamples<2>(t, in, positionsPerRow, [](uint8_t* px, Sample s) {
                px[0] = px[1] = static_cast<uint8_t>(s);  // v * 257
            });
            break;
        case PackKind::PaletteToGray: {
            const uint16_t* table = grayTable.data();
            const uint64_t n = grayTable.size();
            PackSamples<2>(t, in, positionsPerRow, [table, n](uint8_t* px, Sample s) {
                std::memcpy(px, &table[s < n ? s : 0], 2);
            });
            break;
        }
        case PackKind::PaletteToArgb: {
            const uint32_t* table = argbTable.data();
            const uint64_t n = argbTable.size();
            PackSamples<4>(t, in, positionsPerRow, [table, n](uint8_t* px, Sample s) {
                std::memcpy(px, &table[s < n ? s : 0], 4);
            });
            break;
        }
        case PackKind::GrayToArgb:
            PackSamples<4>(t, in, positionsPerRow, [](uint8_t* px, Sample s) {
                px[0] = px[1] = px[2] = static_cast<uint8_t>(s);
            });
            break;
        case PackKind::None: break;
    }
}

// False only when GDAL's read failed; a band skipped for want of a table or
// of memory counts as read.
bool PackThroughSamples(RecursiveLock& datasetLock, GDALRasterBand* band, const Target& t,
                        uint32_t pixelFormat, int x, int y, int w, int h, PackAction action,
                        GDALRasterIOExtraArg* extra, const BandStretch* stretch) {
    // Colour tables are looked at before the read, so a band without a usable
    // table costs no read; they are expanded once, not per pixel.
    std::vector<uint16_t> grayTable;
    std::vector<uint32_t> argbTable;
    {
        // GDAL may load a band's colour table lazily, writing to the dataset.
        LockGuard guard(datasetLock);
        if (action.kind == PackKind::GrayExpand && band->GetColorTable() != nullptr)
            action.kind = PackKind::PaletteToGray;
        if (action.kind == PackKind::GrayToArgb && band->GetColorTable() != nullptr)
            action.kind = PackKind::PaletteToArgb;
        if (!Stretchable(action, pixelFormat)) stretch = nullptr;
        if (action.kind == PackKind::PaletteToGray && !BuildGrayTable(band, grayTable)) return true;
        if (action.kind == PackKind::PaletteToArgb && !BuildArgbTable(band, argbTable)) return true;
    }

    const uint64_t positionsPerRow = PositionsPerRow(pixelFormat, t.stride);
    if (positionsPerRow < t.width) return true;
    GDALDataType bandType = GDT_Unknown;
    {
        LockGuard guard(datasetLock);
        bandType = band->GetRasterDataType();
    }
    GDALDataType readType = GDT_UInt32;
    if (stretch != nullptr) {
        // 16-bit samples are read as they are (two bytes each, in the first
        // half of every row), the others as real numbers of the same 4 bytes,
        // so that negative and fractional samples keep their values.
        readType = bandType == GDT_UInt16 || bandType == GDT_Int16 ? bandType : GDT_Float32;
    } else if (bandType == GDT_Byte) {
        // A byte is its own low byte: a quarter of the memory to fill and read.
        readType = GDT_Byte;
    }
    const uint64_t sampleBytes = static_cast<uint64_t>(GDALGetDataTypeSizeBytes(readType));
    const uint64_t lineSpace = positionsPerRow * 4;
    const uint64_t bytes = lineSpace * t.height;
    if (bytes / t.height != lineSpace || bytes > SIZE_MAX) return true;
    // VSIMalloc rather than CPLMalloc: CPLMalloc ends the whole process when
    // memory runs out, where a band that cannot be had is simply skipped.
    SampleBuffer samples(
        static_cast<uint32_t*>(VSIMalloc(static_cast<size_t>(bytes / 4 * sampleBytes))));
    if (!samples) return true;
    CPLErr err;
    {
        LockGuard guard(datasetLock);
        err = band->RasterIO(GF_Read, x, y, w, h, samples.get(), static_cast<int>(t.width),
                             static_cast<int>(t.height), readType, 0,
                             static_cast<GSpacing>(lineSpace / 4 * sampleBytes), extra);
    }
    if (err != CE_None) return false;

    if (stretch != nullptr) {
        const BandStretch& s = *stretch;
        if (readType == GDT_UInt16) {
            PackStretched(t, reinterpret_cast<const uint16_t*>(samples.get()), positionsPerRow,
                          action, [&s](uint32_t maxOut) { return TableMap(s, maxOut, 0); });
        } else if (readType == GDT_Int16) {
            PackStretched(t, reinterpret_cast<const int16_t*>(samples.get()), positionsPerRow,
                          action, [&s](uint32_t maxOut) { return TableMap(s, maxOut, -32768); });
        } else {
            PackStretched(t, reinterpret_cast<const float*>(samples.get()), positionsPerRow, action,
                          [&s](uint32_t maxOut) { return StretchMap(s, maxOut); });
        }
        return true;
    }
    if (readType == GDT_Byte) {
        PackPlain(t, reinterpret_cast<const uint8_t*>(samples.get()), positionsPerRow, action,
                  grayTable, argbTable);
    } else {
        PackPlain(t, samples.get(), positionsPerRow, action, grayTable, argbTable);
    }
    return true;
}

}  // namespace

namespace {

// The band read and packing shared by the whole-row and the fractional forms.
bool PackWindow(RecursiveLock& datasetLock, GDALRasterBand* band, const PixelBufferInfo& info,
                int x, int y, int w, int h, int bandIndex, GDALRasterIOExtraArg* extra,
                const ImageRendering* rendering) {
    Target target{};
    if (!DescribeTarget(info, target)) return true;
    const bool grayInArgb = rendering != nullptr && rendering->grayInArgb;
    const BandStretch* stretch = rendering != nullptr ? rendering->StretchOf(bandIndex) : nullptr;
    try {
        PackAction action;
        bool direct = false;
        {
            // Every call into the dataset holds the lock, not only the read:
            // drivers load some of a band's properties lazily on first use
            // (GeoTIFF its side-car metadata at the first colour
            // interpretation), which the host's thread and the worker must
            // not do at once.
            LockGuard guard(datasetLock);
            action = detail::ChoosePackAction(band->GetColorInterpretation(), info.pixelFormat,
                                              bandIndex, grayInArgb);
            if (action.kind == PackKind::None) return true;
            direct = stretch == nullptr && action.kind == PackKind::Channel &&
                     CanReadBytesDirectly(band, info.pixelFormat, bandIndex, action.offset,
                                          grayInArgb);
        }
        if (direct)
            return ReadBytesDirectly(datasetLock, band, target, x, y, w, h, action.offset, extra);
        return PackThroughSamples(datasetLock, band, target, info.pixelFormat, x, y, w, h, action,
                                  extra, stretch);
    } catch (...) {
        // A lookup table that cannot be had skips the band like a failed read.
        return false;
    }
}

}  // namespace

bool PackedGrayLevels(RecursiveLock& datasetLock, GDALRasterBand* band, int bandIndex,
                      const ImageRendering* rendering, uint16_t levels[2]) {
    if (band == nullptr || (rendering != nullptr && rendering->StretchOf(bandIndex) != nullptr))
        return false;
    try {
        LockGuard guard(datasetLock);
        PackAction action =
            detail::ChoosePackAction(band->GetColorInterpretation(), PixelFormat16bppGrayScale,
                                     bandIndex, rendering != nullptr && rendering->grayInArgb);
        if (action.kind == PackKind::GrayExpand && band->GetColorTable() != nullptr)
            action.kind = PackKind::PaletteToGray;
        if (action.kind == PackKind::GrayExpand) {
            levels[0] = 0;
            levels[1] = 257;
            return true;
        }
        std::vector<uint16_t> table;
        if (action.kind != PackKind::PaletteToGray || !BuildGrayTable(band, table)) return false;
        for (size_t s = 0; s < 2; ++s) {
            // The table holds the pixels' bytes, least significant first.
            uint8_t bytes[2];
            std::memcpy(bytes, &table[s < table.size() ? s : 0], 2);
            levels[s] = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool PackBand(RecursiveLock& datasetLock, GDALRasterBand* band, const PixelBufferInfo& info,
              uint32_t x, uint32_t y, uint32_t w, uint32_t h, int bandIndex,
              const ImageRendering* rendering) {
    if (band == nullptr) return true;
    if (x > INT_MAX || y > INT_MAX || w > INT_MAX || h > INT_MAX) return false;
    return PackWindow(datasetLock, band, info, static_cast<int>(x), static_cast<int>(y),
               static_cast<int>(w), static_cast<int>(h), bandIndex, nullptr, rendering);
}

namespace {

// The channels of a read of every band at once: offsets[k] is the byte within
// the pixel that band k + 1 fills.
struct TogetherLayout {
    int count = 0;
    int offsets[4] = {0, 0, 0, 0};
};

// With the dataset lock held.
bool FindTogetherLayout(GDALDataset* dataset, uint32_t pixelFormat, uint64_t bytesPerPixel,
                        TogetherLayout& layout) {
    bool taken[4] = {false, false, false, false};
    layout.count = dataset->GetRasterCount();
    if (layout.count < 1 || static_cast<uint64_t>(layout.count) > bytesPerPixel ||
        layout.count > 4)
        return false;
    for (int i = 1; i <= layout.count; ++i) {
        GDALRasterBand* band = dataset->GetRasterBand(i);
        if (band == nullptr || band->GetRasterDataType() != GDT_Byte) return false;
        const PackAction action =
            detail::ChoosePackAction(band->GetColorInterpretation(), pixelFormat, i);
        if (action.kind != PackKind::Channel ||
            action.offset >= static_cast<uint32_t>(layout.count) || taken[action.offset])
            return false;
        taken[action.offset] = true;
        layout.offsets[i - 1] = static_cast<int>(action.offset);
    }
    return true;
}

void SetFloatingWindow(GDALRasterIOExtraArg& extra, const SourceWindow& window) {
    extra.eResampleAlg = GRIORA_NearestNeighbour;
    extra.bFloatingPointWindowValidity = TRUE;
    extra.dfXOff = window.xOff;
    extra.dfYOff = window.yOff;
    extra.dfXSize = window.xSize;
    extra.dfYSize = window.ySize;
}

}  // namespace

bool EnclosingWindow(const SourceWindow& window, int rasterColumns, int rasterRows, int& x, int& y,
                     int& w, int& h) {
    if (!(window.xOff >= 0.0) || !(window.yOff >= 0.0) || !(window.xSize > 0.0) ||
        !(window.ySize > 0.0) || window.xOff + window.xSize > INT_MAX ||
        window.yOff + window.ySize > INT_MAX)
        return false;
    x = static_cast<int>(std::floor(window.xOff));
    y = static_cast<int>(std::floor(window.yOff));
    const int right =
        std::min(static_cast<int>(std::ceil(window.xOff + window.xSize)), rasterColumns);
    const int bottom =
        std::min(static_cast<int>(std::ceil(window.yOff + window.ySize)), rasterRows);
    w = right - x;
    h = bottom - y;
    return w > 0 && h > 0;
}

bool ReadsBandsTogether(RecursiveLock& datasetLock, GDALDataset* dataset, uint32_t pixelFormat,
                        int* offsets) {
    if (!detail::bandsTogether.load() || !detail::directByteReads.load() || dataset == nullptr)
        return false;
    TogetherLayout layout;
    try {
        LockGuard guard(datasetLock);
        if (!FindTogetherLayout(dataset, pixelFormat, BytesPerPixel(pixelFormat), layout))
            return false;
    } catch (...) {
        return false;
    }
    if (offsets != nullptr) std::copy(layout.offsets, layout.offsets + layout.count, offsets);
    return true;
}

CPLErr ReadBandsIntoChannels(GDALDataset* from, RecursiveLock* lock, int x, int y, int w, int h,
                             uint8_t* scan0, int bw, int bh, uint64_t pixelBytes,
                             uint64_t stride, const int* bandMap, const int* offsets, int count,
                             GDALRasterIOExtraArg* extra) {
    CPLErr err = CE_None;
    for (int first = 0; first < count && err == CE_None;) {
        int last = first + 1;
        const int step = last < count ? offsets[last] - offsets[first] : 1;
        if (step == 1 || step == -1)
            while (last < count && offsets[last] - offsets[last - 1] == step) ++last;
        std::unique_lock<RecursiveLock> guard;
        if (lock != nullptr) guard = std::unique_lock<RecursiveLock>(*lock);
        err = from->RasterIO(GF_Read, x, y, w, h, scan0 + offsets[first], bw, bh, GDT_Byte,
                             last - first, const_cast<int*>(bandMap + first),
                             static_cast<GSpacing>(pixelBytes), static_cast<GSpacing>(stride),
                             last - first > 1 ? step : 1, extra);
        first = last;
    }
    return err;
}

bool PackBandsTogether(RecursiveLock& datasetLock, GDALDataset* dataset,
                       const PixelBufferInfo& info, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                       const SourceWindow* window, GDALDataset* readFrom) {
    if (!detail::bandsTogether.load() || !detail::directByteReads.load() || dataset == nullptr)
        return false;
    if (x > INT_MAX || y > INT_MAX || w > INT_MAX || h > INT_MAX) return false;
    Target t{};
    if (!DescribeTarget(info, t)) return false;
    if (readFrom == nullptr) readFrom = dataset;
    TogetherLayout layout;
    int rasterColumns = 0, rasterRows = 0;
    try {
        LockGuard guard(datasetLock);
        if (!FindTogetherLayout(dataset, info.pixelFormat, t.bytesPerPixel, layout)) return false;
        if (readFrom->GetRasterCount() != layout.count) return false;
        rasterColumns = readFrom->GetRasterXSize();
        rasterRows = readFrom->GetRasterYSize();
    } catch (...) {
        return false;
    }
    const int count = layout.count;
    const int* offsets = layout.offsets;
    int left = static_cast<int>(x);
    int top = static_cast<int>(y);
    int width = static_cast<int>(w);
    int height = static_cast<int>(h);
    GDALRasterIOExtraArg extra;
    INIT_RASTERIO_EXTRA_ARG(extra);
    if (window != nullptr) {
        if (!EnclosingWindow(*window, rasterColumns, rasterRows, left, top, width, height))
            return false;
        SetFloatingWindow(extra, *window);
    }
    // The bands are asked for in ascending order: GDAL's JPEG-in-TIFF reader
    // keeps the other bands' decoded lines only when band 1 comes first, and
    // decodes every tile again for each band otherwise. A band that breaks
    // the channels' step (the alpha after R, G, B) starts the next call, whose
    // blocks the first call's decoding has left in GDAL's cache.
    const int bandMap[4] = {1, 2, 3, 4};
    const CPLErr err = ReadBandsIntoChannels(
        readFrom, &datasetLock, left, top, width, height, t.scan0, static_cast<int>(t.width),
        static_cast<int>(t.height), t.bytesPerPixel, t.stride, bandMap, offsets, count, &extra);
    if (err == CE_None) return true;
    // Back to the zeros the band-by-band reads start from.
    for (uint64_t row = 0; row < t.height; ++row) {
        uint8_t* out = t.scan0 + row * t.stride;
        for (uint64_t j = 0; j < t.width; ++j)
            std::memset(out + j * t.bytesPerPixel, 0, static_cast<size_t>(count));
    }
    return false;
}

bool PackBandWindow(RecursiveLock& datasetLock, GDALRasterBand* band, const PixelBufferInfo& info,
                    const SourceWindow& window, int bandIndex, const ImageRendering* rendering) {
    if (band == nullptr) return true;
    int x = 0, y = 0, w = 0, h = 0;
    if (!EnclosingWindow(window, band->GetXSize(), band->GetYSize(), x, y, w, h)) return true;
    GDALRasterIOExtraArg extra;
    INIT_RASTERIO_EXTRA_ARG(extra);
    SetFloatingWindow(extra, window);
    return PackWindow(datasetLock, band, info, x, y, w, h, bandIndex, &extra, rendering);
}

void PackMaskAlpha(RecursiveLock& datasetLock, GDALDataset* dataset, const PixelBufferInfo& info,
                   uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                   const std::vector<int>& maskBands, const SourceWindow* window) {
    Target t{};
    if (dataset == nullptr || maskBands.empty() || info.pixelFormat != PixelFormat32bppARGB ||
        !DescribeTarget(info, t))
        return;
    if (x > INT_MAX || y > INT_MAX || w > INT_MAX || h > INT_MAX) return;
    int left = static_cast<int>(x);
    int top = static_cast<int>(y);
    int width = static_cast<int>(w);
    int height = static_cast<int>(h);
    GDALRasterIOExtraArg extra;
    INIT_RASTERIO_EXTRA_ARG(extra);
    if (window != nullptr) {
        if (!EnclosingWindow(*window, dataset->GetRasterXSize(), dataset->GetRasterYSize(), left,
                             top, width, height))
            return;
        SetFloatingWindow(extra, *window);
    }
    try {
        const size_t pixels = static_cast<size_t>(t.width * t.height);
        std::vector<uint8_t> valid(pixels, 0);
        std::vector<uint8_t> mask(pixels, 0);
        for (const int index : maskBands) {
            CPLErr err = CE_Failure;
            {
                LockGuard guard(datasetLock);
                GDALRasterBand* band = index >= 1 && index <= dataset->GetRasterCount()
                                           ? dataset->GetRasterBand(index)
                                           : nullptr;
                GDALRasterBand* maskBand = band != nullptr ? band->GetMaskBand() : nullptr;
                if (maskBand != nullptr)
                    err = maskBand->RasterIO(GF_Read, left, top, width, height, mask.data(),
                                             static_cast<int>(t.width),
                                             static_cast<int>(t.height), GDT_Byte, 1,
                                             static_cast<GSpacing>(t.width), &extra);
            }
            // A mask that cannot be read hides nothing.
            if (err != CE_None) std::fill(mask.begin(), mask.end(), uint8_t{255});
            for (size_t i = 0; i < pixels; ++i) valid[i] |= mask[i];
        }
        for (uint64_t row = 0; row < t.height; ++row) {
            const uint8_t* in = valid.data() + row * t.width;
            uint8_t* out = t.scan0 + row * t.stride + 3;
            for (uint64_t j = 0; j < t.width; ++j) out[4 * j] = in[j] != 0 ? 255 : 0;
        }
    } catch (...) {
        // Without memory for the masks the alpha bytes stay as the bands left them.
    }
}

}  // namespace vlm
