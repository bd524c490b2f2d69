// Extra dataset handles of an image: a pyramid build's own, through which the
// fill reads instead of the image's shared dataset (so that a host request
// never waits behind it), and the helpers of a host's direct read. Several
// let bands of rows be read on several threads (a GDAL dataset serves one
// thread at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class GDALDataset;

namespace vlm {

class DatasetHandles {
public:
    DatasetHandles() = default;
    // Closes every handle.
    ~DatasetHandles();
    DatasetHandles(const DatasetHandles&) = delete;
    DatasetHandles& operator=(const DatasetHandles&) = delete;

    // Opens up to `wanted` handles of the file at `fullPath` as the image's
    // own dataset was opened (read-only, no side-car written, the file's
    // folder current while it opens), each checked to be the image still:
    // `width` x `height` with `bandCount` bands. More than one only where
    // handles read apart (ReadApart): a GeoTIFF, and with `mosaics` a plain
    // VRT mosaic too (worth it for a build, which reads every pixel, not for
    // a direct read, whose first call would pay for parsing every handle's
    // VRT). The number opened; 0 when the file no longer opens as that image.
    size_t Open(const wchar_t* fullPath, int wanted, uint32_t width, uint32_t height,
                int bandCount, bool mosaics = false);
    size_t Count() const { return handles_.size(); }
    // The height of the first band's blocks; 1 when unknown.
    uint32_t BlockRows() const;
    // The width of the first band's blocks; 0 when unknown.
    uint32_t BlockColumns() const;
    GDALDataset* Handle(size_t k) const { return handles_[k]; }
    // The handles read at once without sharing a decoder: a GeoTIFF, whose
    // blocks decode independently, or a VRT mosaic of such plain files,
    // whose handles each open sources of their own.
    bool ReadApart() const { return readApart_; }
    // Closes every handle.
    void Close();

private:
    // The first band's block size; zeros when unknown.
    void BlockSize(int& columns, int& rows) const;

    std::vector<GDALDataset*> handles_;
    bool readApart_ = false;
};

}  // namespace vlm
