// How the library opens datasets: a host's name becomes a full path checked
// against the fixed buffers before GDAL sees it, and GDAL gets the file
// read-only by that path, with the process's current directory left alone.
#include "raster/OpenRasterDataset.h"

#include <gdal.h>
#include <gdal_pam.h>
#include <gdal_priv.h>

#include <string>

#include "platform/CurrentDirectory.h"
#include "platform/NameConversion.h"

namespace vlm {

namespace detail {

void DatasetCloser::operator()(GDALDataset* dataset) const {
    if (dataset != nullptr) GDALClose(GDALDataset::ToHandle(dataset));
}

bool KeepChangesInMemory(GDALDataset* dataset) {
    auto* pam = dynamic_cast<GDALPamDataset*>(dataset);
    if (pam == nullptr) return false;
    pam->SetPamFlags(pam->GetPamFlags() | GPF_NOSAVE);
    return true;
}

}  // namespace detail

GDALDataset* OpenRasterDataset(const wchar_t* fileName, std::wstring* fullPath) {
    if (fullPath != nullptr) fullPath->clear();
    if (fileName == nullptr || fileName[0] == L'\0') return nullptr;
    wchar_t filePath[kPathCapacity];
    wchar_t* shortFileName = nullptr;
    if (GetFullPathOf(fileName, filePath, kPathCapacity, &shortFileName) == 0 ||
        shortFileName == nullptr) {
        return nullptr;
    }
    GDALDataset* dataset = OpenRasterDatasetInPlace(filePath);
    if (dataset != nullptr && fullPath != nullptr) *fullPath = filePath;
    return dataset;
}

GDALDataset* OpenRasterDatasetInPlace(const wchar_t* fullPath) {
    if (fullPath == nullptr || !IsRootedName(fullPath)) return nullptr;
    // The buffers bound the path itself; the system's long-path form may add
    // a few characters beyond them.
    char name[kNarrowNameCapacity + kExtendedPathRoom];
    if (!FileNameFromWide(fullPath, name, kNarrowNameCapacity)) return nullptr;
    wchar_t systemPath[kPathCapacity + kExtendedPathRoom];
    if (!ExtendedLengthPath(fullPath, systemPath, kPathCapacity + kExtendedPathRoom) ||
        !FileNameFromWide(systemPath, name, sizeof name)) {
        return nullptr;
    }
    GDALDataset* dataset = GDALDataset::FromHandle(
        GDALOpenEx(name, GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    // Read-only is not enough: GDAL would still write side-car files beside
    // the host's image on close.
    if (dataset != nullptr) detail::KeepChangesInMemory(dataset);
    return dataset;
}

}  // namespace vlm
