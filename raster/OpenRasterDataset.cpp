// How the library opens datasets: a host's name is checked against the fixed
// buffers before anything changes, the current directory follows the file for
// the length of the open only, and GDAL gets the file read-only; the library's
// own threads open the same file again by its full path, in place.
#include "raster/OpenRasterDataset.h"

#include <gdal.h>
#include <gdal_pam.h>
#include <gdal_priv.h>

#include <cwchar>
#include <mutex>
#include <string>

#include "platform/CurrentDirectory.h"
#include "platform/NameConversion.h"

namespace vlm {
namespace {

bool ConvertName(const wchar_t* name, NameConversion conversion, char* narrow) {
    return conversion == NameConversion::Ansi
               ? AnsiNameFromWide(name, narrow, kNarrowNameCapacity)
               : LocaleNameFromWide(name, narrow, kNarrowNameCapacity);
}

}  // namespace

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

GDALDataset* OpenRasterDataset(const wchar_t* fileName, NameConversion conversion,
                               std::wstring* fullPath) {
    if (fullPath != nullptr) fullPath->clear();
    if (fileName == nullptr || fileName[0] == L'\0') return nullptr;

    // The background worker opens files too, while host threads open others.
    static std::mutex openMutex;
    std::lock_guard<std::mutex> serialised(openMutex);
    wchar_t filePath[kPathCapacity];
    wchar_t* shortFileName = nullptr;
    if (GetFullPathOf(fileName, filePath, kPathCapacity, &shortFileName) == 0 ||
        shortFileName == nullptr) {
        return nullptr;
    }

    // A relative name with a folder part would be resolved from the file's
    // folder a second time after the switch; GDAL gets its file part then.
    const wchar_t* filePart = FilePartOf(fileName);
    const bool relativeWithFolder = !IsRootedName(fileName) && filePart != fileName;
    char name[kNarrowNameCapacity];
    char filePartName[kNarrowNameCapacity];
    if (!ConvertName(fileName, conversion, name)) return nullptr;
    if (relativeWithFolder && !ConvertName(filePart, conversion, filePartName)) {
        return nullptr;
    }

    const std::wstring resolved(filePath);
    *shortFileName = L'\0';  // filePath now holds the folder with its trailing separator
    GDALDatasetH handle = nullptr;
    {
        ScopedCurrentFolder folderSwitch(filePath);
        const char* openName = relativeWithFolder && folderSwitch.Switched() ? filePartName : name;
        handle = GDALOpenEx(openName, GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr,
                            nullptr);
    }
    GDALDataset* dataset = GDALDataset::FromHandle(handle);
    // Read-only is not enough: GDAL would still write side-car files beside
    // the host's image on close.
    if (dataset != nullptr) {
        detail::KeepChangesInMemory(dataset);
        if (fullPath != nullptr) *fullPath = resolved;
    }
    return dataset;
}

GDALDataset* OpenRasterDatasetInPlace(const wchar_t* fullPath, NameConversion conversion) {
    if (fullPath == nullptr || !IsRootedName(fullPath)) return nullptr;
    char name[kNarrowNameCapacity];
    if (!ConvertName(fullPath, conversion, name)) return nullptr;
    GDALDataset* dataset = GDALDataset::FromHandle(
        GDALOpenEx(name, GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (dataset != nullptr) detail::KeepChangesInMemory(dataset);
    return dataset;
}

}  // namespace vlm
