// GDAL start-up inside the host process and the file-dialog filter strings.
//
// Filter strings are pairs "extensions,description" joined by commas, e.g.
// ".tif,GeoTIFF,.img,Imagine Images (.img)". The start-up may run again (a
// second InitExtDll): it re-registers nothing twice and rebuilds the dynamic
// filter under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <cpl_error.h>

namespace vlm {

// Points GDAL and PROJ at their data in share/gdal and share/proj beside this
// library when it is there and the host set none, registers GDAL's drivers
// (also plug-in drivers beside this library, in addition to GDAL's own
// plug-in folders, with that folder searched for the libraries they need),
// silences GDAL's error output,
// redirects its CSV lookups to epsg_csv beside this library and builds the
// dynamic filter.
void StartRasterLibrary();
// Gives GDAL back the error handler it had before the start-up (unless
// another was set since) and its own CSV lookup. Unloading the library does
// this too.
void StopRasterLibrary();

// Copies the dynamic filter into buffer (count wide characters including the
// terminator; the rest is padded with zeros; cut strings stay terminated).
// A null buffer or a count of 0 writes no character. *flag, when flag is not
// null, becomes true in every case.
void GetDynamicFilter(wchar_t* buffer, size_t count, bool* flag);
// The filter file beside the library (its name with the extension "inf")
// when it starts with the UTF-16LE byte-order mark, else the built-in list
// when size exceeds 2,048; otherwise buffer is left as it was. A null buffer
// or a size below 1 writes nothing.
void GetFilter(wchar_t* buffer, int32_t size);

// The built-in filter list (434 characters).
extern const wchar_t kBuiltInFilter[];

namespace detail {
// Positions of the dynamic filter before its terminator.
inline constexpr size_t kDynamicFilterCapacity = 32768;
// GDAL's default plug-in folders in this build, separated as search lists
// are on the system (':' on POSIX, ';' on Windows).
extern const char* const kDefaultPluginFolders;

// The library's folder with a trailing separator, as the start-up found it; empty
// when the system cannot tell. Fixed after its first use.
const std::string& ModuleFolder();
// The CSV hook's answer for a base name: ModuleFolder + "/epsg_csv/" + base
// name ("\\epsg_csv\\" on Windows; two separators in a row, which the file
// system accepts). The text stays valid until the library unloads.
const char* CsvFileNameHook(const char* baseName);
// The error handler the start-up installs: it discards everything.
void CPL_STDCALL SilentErrorHandler(CPLErr errorClass, CPLErrorNum errorNumber,
                                    const char* message);
// The GDAL_DRIVER_PATH to register drivers with: `moduleFolder` first, then
// what GDAL would search otherwise (`current`, the value in force, or GDAL's
// default folders when it is null). "disable" stays as it is; an empty
// folder leaves `current` (empty result for null: nothing to change).
std::string DriverSearchPath(const std::string& moduleFolder, const char* current);
// Appends one driver's pair to a dynamic filter being built (tests build
// strings from made-up driver lists with it). `remaining` counts positions
// left; `out` has room for `length + remaining + 1` characters and stays
// terminated.
void AppendFilterPair(wchar_t* out, size_t& length, size_t& remaining, bool& first,
                      const char* extension, const char* longName);
// The filter file of a library file: its extension replaced by "inf" (".inf"
// appended when it has none); empty when the name is empty or a folder.
std::string FilterFileNameFor(const std::string& libraryFile);
// Reads the filter file `path` into buffer as GetFilter does; true when the
// file was used (it opened and began with FF FE). At most size - 1
// characters, then a terminator; surrogate pairs become one character, an
// odd trailing byte is dropped, a read error leaves the empty string.
bool ReadFilterFile(const std::string& path, wchar_t* buffer, int32_t size);
}  // namespace detail

}  // namespace vlm
