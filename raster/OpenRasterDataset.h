// Opening a GDAL dataset read-only from a host file name, with the file's own
// folder as the current directory while GDAL opens it.
#pragma once

class GDALDataset;

namespace vlm {

// How a wide file name becomes the narrow name GDAL opens.
enum class NameConversion {
    Ansi,    // UTF-8; a character that cannot be encoded becomes '?'
    Locale,  // the process's current C locale; any unconvertible character fails the open
};

// The dataset, opened read-only, or null. The caller owns it (GDALClose).
// The current directory is the same afterwards as before, whatever happens.
GDALDataset* OpenRasterDataset(const wchar_t* fileName, NameConversion conversion);

}  // namespace vlm
