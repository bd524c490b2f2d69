// The host's settings, read on demand through the callback handed over at the
// handshake. The host process is this library's environment, so its settings
// sit in this layer where every other layer may read them.
#pragma once

#include <cstdint>

#include "VlmGDAL.h"

namespace vlm {

// Stores the host's callback (null is allowed: every setting then takes its
// default). Thread-safe; the worker thread reads settings too.
void SetHostCallback(HostPropertyCallback callback);
HostPropertyCallback GetHostCallback();

// The integer value of `key`, or `defaultValue` when there is no callback or
// the host does not know the key. Text that does not begin with a number
// gives 0; values beyond 32 bits saturate. At most 511 characters are read.
int32_t ReadHostSetting(const wchar_t* key, int32_t defaultValue);

// "ecwregencoef": how much coarser than the display a cached bitmap may be.
// Default 2 (also for no callback, no value or empty text); below 1 becomes 1.
int32_t ReadRegenCoef();

// "VelmoGDALExtProxyBuildThreads", read once per pyramid build: how many
// threads (each with a dataset handle of its own) fill a pyramid. 1 builds on
// the background worker alone; 0, a negative value, no value or text that is
// not a number give kDefaultProxyBuildThreads; more than kMaxProxyBuildThreads
// gives that.
inline constexpr int32_t kDefaultProxyBuildThreads = 4;
inline constexpr int32_t kMaxProxyBuildThreads = 16;
int32_t ReadProxyBuildThreads();

// "VelmoGDALExtDirectReadThreads", read at an image's first large direct
// read: the most threads (each with a dataset handle of its own) a direct
// read of a GeoTIFF is split over; fewer when its codec gains nothing from
// more or the machine has fewer cores. 1 reads in one piece; 0, a negative
// value, no value or text that is not a number give
// kDefaultDirectReadThreads; more than kMaxDirectReadThreads gives that.
inline constexpr int32_t kDefaultDirectReadThreads = 16;
inline constexpr int32_t kMaxDirectReadThreads = 32;
int32_t ReadDirectReadThreads();
// "VelmoGDALExtStretchHighBitDepth", read once per image when it is registered:
// 0 packs samples as they are (their low byte), 1 maps bands wider than 8 bits
// linearly between their 2nd and 98th percentiles, 2 between their minimum and
// maximum. Any other value, no value or text that is not a number: 0.
int32_t ReadStretchHighBitDepth();
// "VelmoGDALExtTransparentNoData", read once per image when it is registered:
// true for 1 (pixels GDAL's mask calls invalid are drawn transparent), false
// for 0, any other value, no value or text that is not a number.
bool ReadTransparentNoData();
// "VelmoGDALExtDirectReadResampling", read once per image when it is
// registered: false for 0 (a direct read at a reduced scale samples the
// nearest source pixel), true for any other value, no value or text that is
// not a number (each output pixel is the area mean of the pixels it covers).
bool ReadDirectReadAveraging();

// "VelmoGDALExtPyramidFullResolution", read once per pyramid build: whether
// a pyramid keeps a full-resolution copy of its image. 0 never, 1 always,
// 2 only where the file does not serve full-resolution windows fast itself
// (kPyramidFullResolutionAuto: the default, also for any other value, no
// value or text that is not a number).
inline constexpr int32_t kPyramidFullResolutionNever = 0;
inline constexpr int32_t kPyramidFullResolutionAlways = 1;
inline constexpr int32_t kPyramidFullResolutionAuto = 2;
int32_t ReadPyramidFullResolution();

// "VelmoGDALExtTempDiskReserveMB", read before every pyramid file is made:
// the megabytes of the temporary folder's volume (`volumeBytes` in all) that
// pyramids must leave free. A value of 0 or more is taken as it is; a
// negative one, no value or text that is not a number give a tenth of the
// volume, at most kMaxDefaultTempDiskReserve. In bytes.
inline constexpr uint64_t kMaxDefaultTempDiskReserve = uint64_t{4096} << 20;
uint64_t ReadTempDiskReserve(uint64_t volumeBytes);

// Setting keys.
inline constexpr const wchar_t* kUseTmpFilesForProxyImages =
    L"VelmoGDALExtUseTmpFilesForProxyImages";
inline constexpr const wchar_t* kMinImageSizeForUnpack = L"VelmoGDALExtMinImageSizeForUnpack";
inline constexpr const wchar_t* kMaxImageSizeForUnpack = L"VelmoGDALExtMaxImageSizeForUnpack";
inline constexpr const wchar_t* kViewMaxSizeForProxyCreation =
    L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation";
inline constexpr const wchar_t* kViewMaxSizeForIterator =
    L"VelmoGDALExtMemoryMapViewMaxSizeForIterator";
inline constexpr const wchar_t* kRegenCoef = L"ecwregencoef";
inline constexpr const wchar_t* kProxyBuildThreads = L"VelmoGDALExtProxyBuildThreads";
inline constexpr const wchar_t* kDirectReadThreads = L"VelmoGDALExtDirectReadThreads";
inline constexpr const wchar_t* kPyramidAboveMaxSize = L"VelmoGDALExtPyramidAboveMaxSize";
inline constexpr const wchar_t* kStretchHighBitDepth = L"VelmoGDALExtStretchHighBitDepth";
inline constexpr const wchar_t* kTransparentNoData = L"VelmoGDALExtTransparentNoData";
inline constexpr const wchar_t* kDirectReadResampling = L"VelmoGDALExtDirectReadResampling";
inline constexpr const wchar_t* kPyramidFullResolution = L"VelmoGDALExtPyramidFullResolution";
inline constexpr const wchar_t* kTempDiskReserveMB = L"VelmoGDALExtTempDiskReserveMB";

namespace detail {
// Decimal prefix of `text` as atoi reads it (leading blanks, optional sign,
// digits), saturated to the 32-bit range instead of truncated.
int32_t ParseSaturatedInt(const char* text);
}  // namespace detail

}  // namespace vlm
