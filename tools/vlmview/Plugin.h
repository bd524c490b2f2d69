// The plug-in as the substitute host sees it: its exports looked up by name
// after dlopen, the settings the host answers, and pixel conversions for viewing.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "VlmGDAL.h"

namespace vlmview {

// The host's settings; the library may read them from its worker thread.
std::map<std::wstring, std::wstring>& Settings();
std::mutex& SettingsMutex();
bool HostProperty(const wchar_t* key, wchar_t* value, int32_t capacity);

std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

struct Plugin {
    void* handle = nullptr;
    uint32_t (*InitExtDll)(int32_t, HostPropertyCallback) = nullptr;
    void (*CloseExtDll)() = nullptr;
    void (*GetFilter)(wchar_t*, int32_t) = nullptr;
    void (*GetDynamicFilter)(wchar_t*, size_t, bool*) = nullptr;
    void* (*DoInitBitmap)(const wchar_t*) = nullptr;
    bool (*FreeBitmap)(const wchar_t*) = nullptr;
    void (*GetImageSize)(const wchar_t*, float*) = nullptr;
    void* (*GetBmp)(const wchar_t*, bool*) = nullptr;
    void* (*GetFullBitmap)(const wchar_t*, void*, bool, const float*, float*, bool*,
                           PixelBufferInfo**, bool*) = nullptr;
    void* (*ExtractImageRect)(const wchar_t*, void*, bool, const float*, const float*, float*,
                              float*, bool*, PixelBufferInfo**, bool*) = nullptr;
    void (*ReleaseResources)(const wchar_t*, bool) = nullptr;
    bool (*IsGetPosAvailable)(const wchar_t*) = nullptr;
    bool (*GetPos)(const wchar_t*, double*, double*, double*, double*, double*,
                   double*) = nullptr;
    int32_t (*GetProxyState)(const wchar_t*, float*) = nullptr;
    int32_t (*GetLastBitmapSource)(const wchar_t*, uint32_t*) = nullptr;
    bool (*DescribeBitmap)(const void*, PixelBufferInfo*) = nullptr;
    void (*DeleteBitmap)(void*) = nullptr;

    // Loads the library and binds every export; false (with a message) when
    // the library or an export is missing.
    bool Load(const std::string& path);
    // Gives the library back (dlclose / FreeLibrary); true when the system
    // took it. The exports must not be called afterwards.
    bool Unload();
};

// What GetLastBitmapSource reports.
enum : int32_t {
    kSourceNone = 0,
    kSourceCachedSlot = 1,
    kSourcePyramidLevel = 2,
    kSourceDirectRead = 3,
};
// "cached bitmap", "pyramid level W x H", "direct read from the dataset".
std::string SourceName(int32_t source, const uint32_t level[2]);

const char* FormatName(uint32_t format);
// Channels a viewable copy of the format needs: 4 (RGBA) with alpha, else 3.
int ViewChannels(uint32_t format);
// Any of the four pixel formats as 8-bit RGB or RGBA rows of `channels`
// bytes a pixel (16-bit gray and CMYK converted for viewing).
std::vector<uint8_t> ToViewPixels(const PixelBufferInfo& info, int channels);

}  // namespace vlmview
