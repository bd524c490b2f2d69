// Reading integer settings from the host callback.
#include "platform/HostSettings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cwchar>

namespace vlm {
namespace {

std::atomic<HostPropertyCallback> hostCallback{nullptr};

// Narrows `wide` into `out` character by character under the current C
// locale; the first character that cannot be converted ends the text, so the
// number is read from what came before it.
void NarrowPrefix(const wchar_t* wide, char* out, size_t capacity) {
    size_t used = 0;
    std::mbstate_t state{};
    char tmp[MB_LEN_MAX];
    for (const wchar_t* p = wide; *p != L'\0'; ++p) {
        const size_t n = std::wcrtomb(tmp, *p, &state);
        if (n == static_cast<size_t>(-1) || used + n >= capacity) break;
        for (size_t i = 0; i < n; ++i) out[used++] = tmp[i];
    }
    out[used] = '\0';
}

// The text the host gives for `key`, narrowed into `narrow` (at most 511
// characters read); false when there is no callback or the host does not
// know the key.
bool ReadText(const wchar_t* key, char (&narrow)[1024]) {
    const HostPropertyCallback callback = hostCallback.load();
    if (callback == nullptr) return false;
    wchar_t wide[512] = {};
    const bool known = callback(key, wide, 511);
    wide[511] = L'\0';
    if (!known) return false;
    NarrowPrefix(wide, narrow, sizeof narrow);
    return true;
}

// The value of `key` when the host knows it and its text begins with a
// number (saturated to 32 bits): unlike ReadHostSetting, text that is no
// number is told apart from "0".
bool ReadNumber(const wchar_t* key, int32_t& value) {
    char narrow[1024];
    if (!ReadText(key, narrow)) return false;
    char* end = nullptr;
    std::strtoll(narrow, &end, 10);
    if (end == narrow) return false;
    value = detail::ParseSaturatedInt(narrow);
    return true;
}

}  // namespace

void SetHostCallback(HostPropertyCallback callback) { hostCallback.store(callback); }

HostPropertyCallback GetHostCallback() { return hostCallback.load(); }

namespace detail {

int32_t ParseSaturatedInt(const char* text) {
    errno = 0;
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace detail

int32_t ReadHostSetting(const wchar_t* key, int32_t defaultValue) {
    char propertyValueStr[1024];
    if (!ReadText(key, propertyValueStr)) return defaultValue;
    return detail::ParseSaturatedInt(propertyValueStr);
}

int32_t ReadRegenCoef() {
    const HostPropertyCallback callback = GetHostCallback();
    if (callback == nullptr) return 2;
    wchar_t maxRatioStr[32] = {};
    if (!callback(kRegenCoef, maxRatioStr, 32)) return 2;
    maxRatioStr[31] = L'\0';
    if (maxRatioStr[0] == L'\0') return 2;
    char narrow[128];
    NarrowPrefix(maxRatioStr, narrow, sizeof narrow);
    const int32_t value = detail::ParseSaturatedInt(narrow);
    return value < 1 ? 1 : value;
}

int32_t ReadProxyBuildThreads() {
    const int32_t value = ReadHostSetting(kProxyBuildThreads, 0);
    if (value <= 0) return kDefaultProxyBuildThreads;
    return value > kMaxProxyBuildThreads ? kMaxProxyBuildThreads : value;
}

int32_t ReadDirectReadThreads() {
    const int32_t value = ReadHostSetting(kDirectReadThreads, 0);
    if (value <= 0) return kDefaultDirectReadThreads;
    return value > kMaxDirectReadThreads ? kMaxDirectReadThreads : value;
}

int32_t ReadStretchHighBitDepth() {
    // Values that may mean something in a later version are taken as off.
    const int32_t value = ReadHostSetting(kStretchHighBitDepth, 0);
    return value == 1 || value == 2 ? value : 0;
}

bool ReadTransparentNoData() { return ReadHostSetting(kTransparentNoData, 0) == 1; }

int32_t ReadPyramidFullResolution() {
    int32_t value = kPyramidFullResolutionAuto;
    if (!ReadNumber(kPyramidFullResolution, value)) return kPyramidFullResolutionAuto;
    return value == kPyramidFullResolutionNever || value == kPyramidFullResolutionAlways
               ? value
               : kPyramidFullResolutionAuto;
}

uint64_t ReadTempDiskReserve(uint64_t volumeBytes) {
    int32_t megabytes = -1;
    if (ReadNumber(kTempDiskReserveMB, megabytes) && megabytes >= 0)
        return static_cast<uint64_t>(megabytes) << 20;
    return std::min(volumeBytes / 10, kMaxDefaultTempDiskReserve);
}

bool ReadDirectReadAveraging() {
    int32_t value = 1;
    // Only a number that reads as 0 turns averaging off.
    return !ReadNumber(kDirectReadResampling, value) || value != 0;
}

}  // namespace vlm
