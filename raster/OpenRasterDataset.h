// Opening a GDAL dataset read-only from a host file name, with the file's own
// folder as the current directory while GDAL opens it.
#pragma once

#include <memory>
#include <string>

class GDALDataset;

namespace vlm {

// How a wide file name becomes the narrow name GDAL opens.
enum class NameConversion {
    Ansi,    // UTF-8; a character that cannot be encoded becomes '?'
    Locale,  // the process's current C locale; any unconvertible character fails the open
};

// The dataset, opened read-only, or null. The caller owns it (GDALClose).
// The current directory is the same afterwards as before, whatever happens.
// Opens are serialised: the switch of the process's current directory must
// not interleave with another thread's (it would then be restored wrongly).
// `fullPath`, when given, receives the file's full path as resolved here
// (empty on failure), so that the same file can be found again later
// whatever the current directory is then.
GDALDataset* OpenRasterDataset(const wchar_t* fileName, NameConversion conversion,
                               std::wstring* fullPath = nullptr);

// The same file again from a full path (as OpenRasterDataset reports it),
// read-only and with changes kept in memory, but without switching the
// process's current directory: for opens on the library's own threads, since
// the current directory is the whole process's and the host's threads resolve
// their relative names against it meanwhile. Null for a relative name.
GDALDataset* OpenRasterDatasetInPlace(const wchar_t* fullPath, NameConversion conversion);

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
