// GDAL start-up inside the host process and the file-dialog filter strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vlm {

// Registers GDAL's drivers (also those beside this library), silences GDAL's
// error output, redirects its CSV lookups to epsg_csv beside this library and
// builds the dynamic filter.
void StartRasterLibrary();

void GetDynamicFilter(wchar_t* buffer, size_t count, bool* flag);
void GetFilter(wchar_t* buffer, int32_t size);

// The built-in filter list.
extern const wchar_t kBuiltInFilter[];

namespace detail {
// The library's folder with a trailing '/', as the start-up found it.
const std::string& ModuleFolder();
// The CSV hook's answer for a base name.
const char* CsvFileNameHook(const char* baseName);
// Appends one driver's pair to a dynamic filter being built (tests build
// strings from made-up driver lists with it). `remaining` counts positions left.
void AppendFilterPair(wchar_t* out, size_t& length, size_t& remaining, bool& first,
                      const char* extension, const char* longName);
// Reads the filter file `path` into buffer as GetFilter does; true when the
// file was used.
bool ReadFilterFile(const std::string& path, wchar_t* buffer, int32_t size);
}  // namespace detail

}  // namespace vlm
