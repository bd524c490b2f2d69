// GDAL start-up (drivers, error handler, CSV hook) and the two filter exports.
#include "host/RasterStartup.h"

#include <cpl_conv.h>
#include <cpl_csv.h>
#include <cpl_multiproc.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_srs_api.h>

#include <cstdio>
#include <cwchar>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/FileRead.h"
#include "platform/Lock.h"
#include "platform/ModulePath.h"
#include "platform/Thread.h"

// GDAL built with CMake searches one plug-in folder when GDAL_DRIVER_PATH is
// unset: <libdir>/gdalplugins. Debian 12's GDAL 3.6 has it here; a build
// against another GDAL passes its own with -DVLM_GDAL_PLUGIN_DIRS="...".
#ifndef VLM_GDAL_PLUGIN_DIRS
#define VLM_GDAL_PLUGIN_DIRS "/usr/lib/x86_64-linux-gnu/gdalplugins"
#endif

// The file name of GDAL's library where the system unloads it with the last
// library using it (Windows); empty elsewhere.
#ifndef VLM_GDAL_MODULE
#define VLM_GDAL_MODULE ""
#endif

namespace vlm {

const wchar_t kBuiltInFilter[] =
    L".jpg,JPEG,.ecw,ECW,.jp2;.j2k;.j2c;.jpc;.jpx;.jpf,JPEG2000,.ers,ER Mapper Raster Dataset,"
    L".alg,ER Mapper Algorithm,.hdr,ESRI BIL and GeoSPOT,.dat,RESTEC/NASDA CEOS,"
    L".doq,USGS Digital Ortho Quad,.fst,Landsat 7 FastL7A,.ntf,National Imagery Transmission "
    L"Format,.asc,ArcInfo ASCII Grid,.img,ERDAS Imagine,.dem,USGS ASCII DEM,.ddf,USGS SDTS DEM,"
    L".dt0;.dt1,Military Elevation Data,.hdf;.met;.l1r;.l1g,Aster/Modis/Landsat7/EODIS/Spot "
    L"Vegetation";

namespace detail {
const char* const kDefaultPluginFolders = VLM_GDAL_PLUGIN_DIRS;
}  // namespace detail

namespace {

constexpr const char* kDriverPathKey = "GDAL_DRIVER_PATH";
// GetFilter hands out the built-in list only to buffers above this size.
constexpr int32_t kBuiltInFilterMinSize = 2048;

// Guards dynamicFilter: the start-up may rebuild it while nothing else should
// run, but a second handshake is not guarded by the host.
RecursiveLock filterLock;
wchar_t dynamicFilter[detail::kDynamicFilterCapacity + 1] = {};

// Sets GDAL_DRIVER_PATH for the calling thread only and puts back what that
// thread had on every way out, so that other GDAL users in the host keep
// their configuration.
class ScopedDriverPath {
public:
    explicit ScopedDriverPath(const std::string& value) {
        if (const char* old = CPLGetThreadLocalConfigOption(kDriverPathKey, nullptr))
            previous_ = std::string(old);
        CPLSetThreadLocalConfigOption(kDriverPathKey, value.c_str());
    }
    ~ScopedDriverPath() {
        CPLSetThreadLocalConfigOption(kDriverPathKey,
                                      previous_ ? previous_->c_str() : nullptr);
    }
    ScopedDriverPath(const ScopedDriverPath&) = delete;
    ScopedDriverPath& operator=(const ScopedDriverPath&) = delete;

private:
    std::optional<std::string> previous_;
};

// True when `folder` holds the file `name`.
bool FolderHolds(const std::string& folder, const char* name) {
    return ReadOnlyFile::Open(folder + name) != nullptr;
}

// GDAL's and PROJ's data in share/gdal and share/proj beside the library, as a
// package ships them: used unless the host configured its own. On Windows
// nothing else would find them, since GDAL and PROJ know only the folders
// of the machine they were built on.
void PointAtDataBesideLibrary() {
    const std::string& folder = detail::ModuleFolder();
    if (folder.empty()) return;
    const char separator = PreferredSeparator();
    const std::string share = folder + "share" + separator;
    const std::string gdalData = share + "gdal";
    if (CPLGetConfigOption("GDAL_DATA", nullptr) == nullptr &&
        FolderHolds(gdalData + separator, "gdalvrt.xsd")) {
        CPLSetConfigOption("GDAL_DATA", gdalData.c_str());
    }
    const std::string projData = share + "proj";
    if (CPLGetConfigOption("PROJ_DATA", nullptr) == nullptr &&
        CPLGetConfigOption("PROJ_LIB", nullptr) == nullptr &&
        FolderHolds(projData + separator, "proj.db")) {
        const char* const paths[] = {projData.c_str(), nullptr};
        OSRSetPROJSearchPaths(paths);
    }
}

void RegisterDrivers() {
    const std::string path = detail::DriverSearchPath(
        detail::ModuleFolder(), CPLGetConfigOption(kDriverPathKey, nullptr));
    std::optional<ScopedDriverPath> scoped;
    if (!path.empty()) scoped.emplace(path);
    // Plug-in drivers beside the library find the libraries they need there.
    ScopedLibrarySearchFolder libraryFolder(detail::ModuleFolder());
    // Plug-ins are loaded before the built-in drivers register, so a driver
    // shipped beside the library wins over a built-in one of the same name;
    // GDALAllRegister repeats the load and skips drivers already there.
    GetGDALDriverManager()->AutoLoadDrivers();
    GDALAllRegister();
}

void BuildDynamicFilter() {
    LockGuard guard(filterLock);
    size_t length = 0;
    size_t remaining = detail::kDynamicFilterCapacity;
    bool first = true;
    dynamicFilter[0] = L'\0';
    const int count = GDALGetDriverCount();
    for (int i = 0; i < count; ++i) {
        GDALDriverH driver = GDALGetDriver(i);
        if (driver == nullptr) continue;
        // The two items alone: a driver's whole metadata list can make it
        // build lazy parts (one of GDAL's own opens PROJ's database on this
        // thread), state that the host's thread would keep after the library
        // and GDAL are unloaded. The values are the list's.
        const char* longName = GDALGetMetadataItem(driver, GDAL_DMD_LONGNAME, nullptr);
        const char* extension = GDALGetMetadataItem(driver, GDAL_DMD_EXTENSION, nullptr);
        if (longName == nullptr || extension == nullptr) continue;
        detail::AppendFilterPair(dynamicFilter, length, remaining, first, extension, longName);
    }
    dynamicFilter[detail::kDynamicFilterCapacity] = L'\0';
}

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// UTF-16LE bytes to wide characters: where wchar_t is 16 bits (Windows) the
// units as they stand; where it is 32 bits a surrogate pair becomes one
// character and any other unit stands for itself. An odd last byte is
// dropped. `out` needs room for count / 2 characters. The number written.
size_t DecodeUtf16Le(const uint8_t* bytes, size_t count, wchar_t* out) {
    const size_t units = count / 2;
    auto unitAt = [bytes](size_t i) -> uint32_t {
        return static_cast<uint32_t>(bytes[2 * i]) | (static_cast<uint32_t>(bytes[2 * i + 1]) << 8);
    };
    if constexpr (sizeof(wchar_t) == 2) {
        for (size_t i = 0; i < units; ++i) out[i] = static_cast<wchar_t>(unitAt(i));
        return units;
    }
    size_t written = 0;
    for (size_t i = 0; i < units; ++i) {
        uint32_t unit = unitAt(i);
        if (IsHighSurrogate(unit) && i + 1 < units && IsLowSurrogate(unitAt(i + 1))) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (unitAt(i + 1) - 0xDC00);
            ++i;
        }
        out[written++] = static_cast<wchar_t>(unit);
    }
    return written;
}

}  // namespace

namespace detail {

const std::string& ModuleFolder() {
    // The library does not move while loaded: found once, then only read.
    static const std::string folder = ModuleFolderOf(ModuleFileName());
    return folder;
}

namespace {
// The CSV hook's answers, one per base name (GDAL asks for a few fixed table
// names, from whichever thread opens a dataset), kept until the library
// unloads. Defined before the hooks' owner below, so they go after GDAL lets
// go of the hook. Not per-thread buffers: on Windows a host thread's copy
// would outlive the unloaded DLL, since GCC's emulated thread-locals are
// freed only as their thread ends.
std::mutex csvAnswersMutex;
std::set<std::string> csvAnswers;
}  // namespace

const char* CsvFileNameHook(const char* baseName) {
    const char separator = PreferredSeparator();
    const std::string path = ModuleFolder() + separator + "epsg_csv" + separator +
                             (baseName != nullptr ? baseName : "");
    std::lock_guard<std::mutex> guard(csvAnswersMutex);
    return csvAnswers.insert(path).first->c_str();
}

void CPL_STDCALL SilentErrorHandler(CPLErr, CPLErrorNum, const char*) {}

std::string DriverSearchPath(const std::string& moduleFolder, const char* current) {
    if (current != nullptr && EQUAL(current, "disable")) return std::string(current);
    if (moduleFolder.empty()) return current != nullptr ? std::string(current) : std::string();
    const char* others = current != nullptr ? current : kDefaultPluginFolders;
    if (others[0] == '\0') return moduleFolder;
    return moduleFolder + SearchListSeparator() + others;
}

void AppendFilterPair(wchar_t* out, size_t& length, size_t& remaining, bool& first,
                      const char* extension, const char* longName) {
    auto put = [&](wchar_t c) {
        if (remaining == 0) return;
        out[length++] = c;
        --remaining;
    };
    // Driver texts are single bytes widened as they stand; a comma would
    // split the pair, so it becomes a back-quote.
    auto putText = [&](const char* text) {
        for (const char* p = text; *p != '\0' && remaining > 0; ++p) {
            const unsigned char byte = static_cast<unsigned char>(*p);
            put(byte == ',' ? L'`' : static_cast<wchar_t>(byte));
        }
    };
    if (!first) put(L',');
    put(L'.');
    putText(extension);
    put(L',');
    putText(longName);
    first = false;
    out[length] = L'\0';
}

std::string FilterFileNameFor(const std::string& libraryFile) {
    const std::string separators = std::string("/") + PreferredSeparator();
    const size_t slash = libraryFile.find_last_of(separators);
    const size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
    if (baseStart >= libraryFile.size()) return std::string();
    const size_t dot = libraryFile.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string::npos || dot <= baseStart) return libraryFile + ".inf";
    return libraryFile.substr(0, dot + 1) + "inf";
}

bool ReadFilterFile(const std::string& path, wchar_t* buffer, int32_t size) {
    if (buffer == nullptr || size < 1) return false;
    std::unique_ptr<ReadOnlyFile> file = ReadOnlyFile::Open(path);
    if (!file) return false;
    uint8_t unicodeDetectBuf[2] = {};
    if (file->Read(unicodeDetectBuf, 2) != 2 || unicodeDetectBuf[0] != 0xFF ||
        unicodeDetectBuf[1] != 0xFE) {
        return false;
    }
    // Binary: a text-mode read would stop at a 0x1A byte and fold CR LF
    // bytes, both ordinary inside UTF-16 (U+011A, U+0A0D, ...).
    std::vector<uint8_t> bytes;
    const uint64_t maxBytes = (static_cast<uint64_t>(size) - 1) * 2;
    if (!file->ReadAtMost(maxBytes, bytes)) bytes.clear();
    const size_t characters = DecodeUtf16Le(bytes.data(), bytes.size(), buffer);
    buffer[characters] = L'\0';
    return true;
}

}  // namespace detail

namespace {

// What GDAL had before the start-up installed the library's error handler and
// CSV hook, put back by StopRasterLibrary (or at unload): GDAL may outlive
// this library in the host's process, and must then never call into it.
// SetCSVFilenameHook has no getter: the hook goes back to none, GDAL's own
// lookup.
struct InstalledHooks {
    std::mutex mutex;
    bool installed = false;  // mutex
    CPLErrorHandler previousHandler = nullptr;
    void* previousUserData = nullptr;

    void Install() {
        std::lock_guard<std::mutex> guard(mutex);
        void* userData = CPLGetErrorHandlerUserData();
        CPLErrorHandler previous = CPLSetErrorHandler(detail::SilentErrorHandler);
        // A second handshake finds its own handler: what was there before
        // the first one is kept.
        if (!installed || previous != detail::SilentErrorHandler) {
            previousHandler = previous;
            previousUserData = userData;
        }
        SetCSVFilenameHook(detail::CsvFileNameHook);
        installed = true;
    }

    void Remove() {
        std::lock_guard<std::mutex> guard(mutex);
        if (!installed) return;
        installed = false;
        void* currentUserData = CPLGetErrorHandlerUserData();
        CPLErrorHandler current = CPLSetErrorHandlerEx(previousHandler, previousUserData);
        // A handler someone set after ours stays theirs.
        if (current != detail::SilentErrorHandler) CPLSetErrorHandlerEx(current, currentUserData);
        SetCSVFilenameHook(nullptr);
        previousHandler = nullptr;
        previousUserData = nullptr;
    }

    ~InstalledHooks() { Remove(); }
};

InstalledHooks installedHooks;

// GDAL stays loaded from this library's first load to the end of the process:
// unloaded and loaded again each time a host unloads and loads this library,
// it would take again what it takes once per load and never gives back (two
// thread-local storage indexes, its per-process state and its drivers).
[[maybe_unused]] const bool rasterLibraryKept = KeepLibraryLoaded(VLM_GDAL_MODULE);

}  // namespace

void StopRasterLibrary() { installedHooks.Remove(); }

void StartRasterLibrary() {
    // GDAL's per-thread state of the library's own threads (the worker, the
    // build's and the reads' helpers) is freed as each ends: on Windows a
    // thread's end alone leaves it allocated.
    SetThreadEndHook(&CPLCleanupTLS);
    PointAtDataBesideLibrary();
    RegisterDrivers();
    installedHooks.Install();
    BuildDynamicFilter();
}

void GetDynamicFilter(wchar_t* buffer, size_t count, bool* flag) {
    if (buffer != nullptr && count > 0) {
        LockGuard guard(filterLock);
        // As wcsncpy: the string, then zeros up to count; the last position
        // is always a terminator.
        size_t i = 0;
        for (; i < count && dynamicFilter[i] != L'\0'; ++i) buffer[i] = dynamicFilter[i];
        if (i < count) std::wmemset(buffer + i, L'\0', count - i);
        buffer[count - 1] = L'\0';
    }
    if (flag != nullptr) *flag = true;
}

void GetFilter(wchar_t* buffer, int32_t size) {
    if (buffer == nullptr || size < 1) return;
    bool used = false;
    const std::string filterFile = detail::FilterFileNameFor(ModuleFileName());
    if (!filterFile.empty()) used = detail::ReadFilterFile(filterFile, buffer, size);
    if (!used && size > kBuiltInFilterMinSize) std::wcscpy(buffer, kBuiltInFilter);
}

}  // namespace vlm
