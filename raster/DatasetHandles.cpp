// Extra dataset handles of an image: opening and checking them.
#include "raster/DatasetHandles.h"

#include <cpl_minixml.h>
#include <cpl_string.h>
#include <gdal_priv.h>

#include <cstring>
#include <memory>

#include "raster/OpenRasterDataset.h"
#include "raster/RasterDataset.h"

namespace vlm {

namespace {

// Above this many files a mosaic is read through one handle rather than have
// every file looked at.
constexpr int kMaxCheckedMosaicFiles = 1024;

bool HasSubClass(const CPLXMLNode* node) { return CPLGetXMLNode(node, "subClass") != nullptr; }

// A VRT's XML is plain when nothing in it is opened in a way that handles of
// one thread share: every band a sourced band (a derived band may run a
// script; a raw band shares its FILE with other handles) and no explicit
// overview (opened shared). The VRTDataset itself must be plain too (warped
// and pansharpened ones open their sources shared or on their own).
bool IsPlainMosaicXml(const CPLXMLNode* node) {
    for (; node != nullptr; node = node->psNext) {
        if (node->eType != CXT_Element) continue;
        if (EQUAL(node->pszValue, "Overview")) return false;
        if ((EQUAL(node->pszValue, "VRTRasterBand") || EQUAL(node->pszValue, "VRTDataset")) &&
            HasSubClass(node))
            return false;
        if (!IsPlainMosaicXml(node->psChild)) return false;
    }
    return true;
}

bool EndsWith(const char* text, const char* end) {
    const size_t length = std::strlen(text), endLength = std::strlen(end);
    return length > endLength && EQUAL(text + length - endLength, end);
}

// A VRT whose handles read apart: each VRT handle opens its sources through
// GDAL's dataset pool under an owner of its own (the handle's own table of
// sources), so two handles never read through one source dataset, and the
// pool itself is locked. That holds for simple sources of plain files. A
// source that is a VRT again is not looked into, and an .aux file's
// overviews are opened shared: such mosaics are read through one handle.
bool IsPlainMosaic(GDALDataset* handle) {
    char** xml = handle->GetMetadata("xml:VRT");
    if (xml == nullptr || xml[0] == nullptr) return false;
    std::unique_ptr<CPLXMLNode, decltype(&CPLDestroyXMLNode)> tree(CPLParseXMLString(xml[0]),
                                                                  CPLDestroyXMLNode);
    if (tree == nullptr || !IsPlainMosaicXml(tree.get())) return false;
    const CPLStringList files(handle->GetFileList());
    if (files.Count() > kMaxCheckedMosaicFiles) return false;
    for (int k = 0; k < files.Count(); ++k) {
        const char* file = files[k];
        if (std::strcmp(file, handle->GetDescription()) == 0) continue;
        // The VRT's metadata, read when it was opened, and its external
        // overviews, which each handle opens for itself.
        if (EndsWith(file, ".aux.xml") || EndsWith(file, ".ovr")) continue;
        if (EndsWith(file, ".aux")) return false;
        GDALDriverH driver = GDALIdentifyDriver(file, nullptr);
        if (driver == nullptr || EQUAL(GDALGetDriverShortName(driver), "VRT")) return false;
    }
    return true;
}

// Several handles of the file read at once without sharing anything but
// locked state: a GeoTIFF (its blocks decode independently) or a plain VRT
// mosaic. A PNG or a plain JPEG decodes from its start, so more handles of
// it would only repeat that work.
bool ReadsApart(GDALDataset* handle, bool mosaics) {
    const GDALDriver* driver = handle->GetDriver();
    if (driver == nullptr) return false;
    const char* name = driver->GetDescription();
    if (std::strcmp(name, "GTiff") == 0) return true;
    return mosaics && std::strcmp(name, "VRT") == 0 && IsPlainMosaic(handle);
}

}  // namespace

// Keeps several open datasets of one image, so that each worker can read through its own, since a
// GDAL dataset must not be used by two threads at once. Open fills the list, the block queries
// look only at its first entry, and closing empties it.
DatasetHandles::~DatasetHandles() { Close(); }

void DatasetHandles::Close() {
    for (GDALDataset* handle : handles_) CloseRasterDataset(handle);
    handles_.clear();
    readApart_ = false;
}

size_t DatasetHandles::Open(const wchar_t* fullPath, int wanted, uint32_t width, uint32_t height,
                          int bandCount, bool mosaics) {
    for (int k = 0; k < wanted; ++k) {
        // Never a switch of the current directory: these opens run beside
        // the host's threads, which resolve relative names against it.
        GDALDataset* handle = OpenRasterDatasetInPlace(fullPath);
        if (handle == nullptr) break;
        const bool same = static_cast<uint32_t>(handle->GetRasterXSize()) == width &&
                          static_cast<uint32_t>(handle->GetRasterYSize()) == height &&
                          handle->GetRasterCount() == bandCount;
        if (!same) {
            CloseRasterDataset(handle);
            break;
        }
        handles_.push_back(handle);
        if (k == 0) readApart_ = ReadsApart(handle, mosaics);
        if (!readApart_) break;
    }
    return handles_.size();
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
