// Opening a GDAL dataset read-only from a host file name, by its full path.
#pragma once

#include <memory>
#include <string>

class GDALDataset;

namespace vlm {

// The dataset, opened read-only from the file's full path, or null. The
// caller owns it (GDALClose). The full path is formed from the current
// directory once; the current directory is never changed, so the host's other
// threads keep resolving their relative names as before, and GDAL resolves
// names inside the file (a VRT's relative sources) against the file's own
// folder. The name reaches GDAL in the form that names the file
// (FileNameFromWide), in the system's long-path form when it needs one.
// `fullPath`, when given, receives that full path (empty on failure), so
// that the same file can be found again later whatever the current
// directory is then.
GDALDataset* OpenRasterDataset(const wchar_t* fileName, std::wstring* fullPath = nullptr);

// The same file again from a full path (as OpenRasterDataset reports it),
// read-only and with changes kept in memory: for the library's own threads.
// Null for a relative name.
GDALDataset* OpenRasterDatasetInPlace(const wchar_t* fullPath);

namespace detail {

// Closes a dataset with GDALClose; for owning datasets in a std::unique_ptr.
struct DatasetCloser {
    void operator()(GDALDataset* dataset) const;
};
using ScopedDataset = std::unique_ptr<GDALDataset, DatasetCloser>;

// Makes GDAL keep whatever is changed on `dataset` (colour interpretations,
// metadata) in memory: its side-car file is never written, while one that
// exists is still read. False when the dataset keeps no side-car information
// of that kind, in which case a driver may write such changes into the file
// itself, and nothing may be changed on it.
bool KeepChangesInMemory(GDALDataset* dataset);

}  // namespace detail

}  // namespace vlm
