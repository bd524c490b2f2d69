// The bodies of the fuzz targets, shared by the libFuzzer entry points and by
// the test that replays the inputs kept in fuzz/regressions/<target>/.
//
// Each body takes one input and returns true when every property it checks
// held; the fuzz targets turn false into a crash, the replay test into a
// failure. Memory errors are the sanitizers' to find. The bodies restore the
// host callback they found and leave no worker thread and no file behind, so
// a test process can run them between its other tests.
#pragma once

#include <stdlib.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <cpl_vsi.h>

#include "VlmGDAL.h"
#include "bitmap/GdiplusBitmap.h"
#include "bitmap/PixelFormat.h"
#include "cache/CacheList.h"
#include "cache/ProxyWorker.h"
#include "cache/ReleaseResources.h"
#include "cache/ServeBitmap.h"
#include "cache/WholeImageBitmap.h"
#include "host/RasterStartup.h"
#include "platform/HostSettings.h"
#include "platform/NameConversion.h"
#include "raster/G4Strip.h"
#include "raster/Georeference.h"
#include "raster/TiffDirectory.h"

namespace vlm::fuzz {

namespace detail {

// A folder of this process's own for the files the bodies write, so that
// GDAL's look for side-car files reads a folder holding one file, and
// parallel fuzzing processes never meet. Made once, removed at exit.
inline const std::string& ScratchFolder() {
    static const std::string folder = [] {
#ifdef _WIN32
        // No mkdtemp: a name of the process's own in the temporary folder.
        std::error_code error;
        const std::filesystem::path base = std::filesystem::temp_directory_path(error);
        std::random_device random;
        for (int attempt = 0; !error && attempt < 100; ++attempt) {
            const std::filesystem::path path = base / ("vlmfuzz-" + std::to_string(random()));
            if (std::filesystem::create_directory(path, error)) {
                static const std::filesystem::path removeAtExit = path;
                std::atexit([] {
                    std::error_code ignored;
                    std::filesystem::remove(removeAtExit, ignored);
                });
                return path.u8string();
            }
        }
        return std::string();
#else
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                              "/vlmfuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return std::string();
        static const std::string removeAtExit = pattern;
        std::atexit([] { rmdir(removeAtExit.c_str()); });
        return pattern;
#endif
    }();
    return folder;
}

// Writes `size` bytes to `path`; false when the file cannot be written whole.
inline bool WriteInputFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

// Installs a host callback for one input and puts the previous one back.
class ScopedCallback {
public:
    explicit ScopedCallback(HostPropertyCallback callback) : previous_(GetHostCallback()) {
        SetHostCallback(callback);
    }
    ~ScopedCallback() { SetHostCallback(previous_); }
    ScopedCallback(const ScopedCallback&) = delete;
    ScopedCallback& operator=(const ScopedCallback&) = delete;

private:
    HostPropertyCallback previous_;
};

inline float TakeFloat(const uint8_t*& data, size_t& size) {
    float value = 0.0f;
    if (size >= sizeof value) {
        std::memcpy(&value, data, sizeof value);
        data += sizeof value;
        size -= sizeof value;
    }
    return value;
}

// ---- settings and names -----------------------------------------------------

inline std::wstring& SettingsAnswer() {
    static std::wstring answer;
    return answer;
}
inline std::atomic<bool>& SettingsKnown() {
    static std::atomic<bool> known{true};
    return known;
}

inline bool AnswerFromInput(const wchar_t*, wchar_t* value, int32_t capacity) {
    // The host writes at most `capacity` characters, possibly unterminated.
    const std::wstring& answer = SettingsAnswer();
    const size_t n = std::min(answer.size(), static_cast<size_t>(capacity > 0 ? capacity : 0));
    std::wmemcpy(value, answer.data(), n);
    return SettingsKnown().load();
}

inline bool IsUnicodeScalar(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// The name conversions' promises: a refused name leaves an empty string, a
// converted one fits its buffer, and an exact UTF-8 form converts back to the
// very same characters.
inline bool NameConversionsHold(const std::wstring& name) {
    constexpr size_t kCapacity = 64;  // small, so that the length refusals are reached too
    char narrow[kCapacity + 1];
    narrow[kCapacity] = '\x5A';
    const bool ansi = AnsiNameFromWide(name.c_str(), narrow, kCapacity);
    if (narrow[kCapacity] != '\x5A' || (!ansi && narrow[0] != '\0')) return false;
    if (ansi && std::strlen(narrow) >= kCapacity) return false;

    const bool locale = LocaleNameFromWide(name.c_str(), narrow, kCapacity);
    if (narrow[kCapacity] != '\x5A' || (!locale && narrow[0] != '\0')) return false;

    const bool file = FileNameFromWide(name.c_str(), narrow, kCapacity);
    if (narrow[kCapacity] != '\x5A' || (!file && narrow[0] != '\0')) return false;

    const bool exact = ExactUtf8NameFromWide(name.c_str(), narrow, kCapacity);
    if (narrow[kCapacity] != '\x5A' || (!exact && narrow[0] != '\0')) return false;
    if (exact) {
        for (wchar_t c : name)
            if (!IsUnicodeScalar(static_cast<uint32_t>(c))) return false;
        wchar_t back[kCapacity + 1];
        if (!WideNameFromUtf8(narrow, back, kCapacity + 1)) return false;
        if (name.compare(0, std::wstring::npos, back) != 0) return false;
    }
    return true;
}

// What an input says about the requests of the image body.
enum ImageFlags : uint8_t {
    kUseProxies = 1,       // pyramids on, for images of a few hundred pixels
    kGeoreference = 2,     // IsGetPosAvailable and GetPos as well
    kReleaseBetween = 4,   // ReleaseResources between the two requests
    kSecondRequests = 8,   // a second round at another display size (hits and misses)
    kSecondReference = 16  // a second registration, freed at once
};

inline std::atomic<bool>& ProxiesWanted() {
    static std::atomic<bool> wanted{false};
    return wanted;
}

// Proxies only when the input asks, for images between 1,000 and 262,144 bytes
// unpacked, in small views so that the fill and the iterators take several.
inline bool ImageSettings(const wchar_t* key, wchar_t* value, int32_t capacity) {
    const wchar_t* text = nullptr;
    if (std::wcscmp(key, kUseTmpFilesForProxyImages) == 0) {
        text = ProxiesWanted().load() ? L"1" : L"0";
    } else if (std::wcscmp(key, kMinImageSizeForUnpack) == 0) {
        text = L"1000";
    } else if (std::wcscmp(key, kMaxImageSizeForUnpack) == 0) {
        text = L"262144";
    } else if (std::wcscmp(key, kViewMaxSizeForProxyCreation) == 0 ||
               std::wcscmp(key, kViewMaxSizeForIterator) == 0) {
        text = L"65536";
    }
    if (text == nullptr || capacity <= 0) return false;
    std::swprintf(value, static_cast<size_t>(capacity), L"%ls", text);
    return true;
}

// A bitmap handed out with its description: the description matches the
// object, its buffer is as large as it says (the sanitizer checks the touch
// of its last byte) and its size is one the request can produce.
inline bool BitmapHolds(const Gdiplus::Bitmap* bitmap, const PixelBufferInfo* info,
                        uint32_t widthBound, uint32_t heightBound) {
    if (bitmap == nullptr) return true;
    if (info == nullptr || info->scan0 == nullptr || info->width == 0 || info->height == 0)
        return false;
    if (info->width > widthBound || info->height > heightBound) return false;
    if (info->stride <= 0 || info->stride % 4 != 0 ||
        static_cast<uint64_t>(info->stride) != RowStride(info->pixelFormat, info->width))
        return false;
    PixelBufferInfo native{};
    if (!DescribeBitmapObject(bitmap, &native) || native.width != info->width ||
        native.height != info->height || native.stride != info->stride ||
        native.pixelFormat != info->pixelFormat || native.scan0 != info->scan0)
        return false;
    const volatile uint8_t* last =
        info->scan0 + static_cast<uint64_t>(info->stride) * info->height - 1;
    (void)*last;
    return true;
}

inline bool Finite(const float* values, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

// The largest side a bitmap of one request can have: never more than the
// image; without a pyramid also never more than the display (at least 64
// pixels) plus rounding, or twice that for a cached bitmap reused within the
// tolerance. Pyramid levels below 256 pixels are taken whatever their scale,
// so with a pyramid only the image bounds it.
inline uint32_t BitmapSideBound(float seenSize, float imageSide, bool proxies) {
    const double image = imageSide > 0.0f ? imageSide : 0.0;
    if (proxies || !std::isfinite(seenSize)) return static_cast<uint32_t>(image);
    const double display = std::max(64.0, static_cast<double>(seenSize));
    return static_cast<uint32_t>(std::min(image, 2.0 * display + 2.0));
}

// One round of requests; false when an answer breaks a promise.
inline bool RequestRound(const wchar_t* name, const float seen[2], const float clip[4]) {
    float imageSize[2] = {-1.0f, -1.0f};
    GetImageSize(name, imageSize);
    const bool proxies = ProxiesWanted().load();
    const uint32_t widthBound = BitmapSideBound(seen[0], imageSize[0], proxies);
    const uint32_t heightBound = BitmapSideBound(seen[1], imageSize[1], proxies);

    float bitmapSize[2] = {-1.0f, -1.0f};
    bool twoColour = false, trailing = true;
    PixelBufferInfo* info = nullptr;
    Gdiplus::Bitmap* full = GetFullBitmap(name, seen, bitmapSize, &twoColour, &info, &trailing);
    if (!BitmapHolds(full, info, widthBound, heightBound)) return false;
    if (full != nullptr && (bitmapSize[0] != static_cast<float>(info->width) ||
                            bitmapSize[1] != static_cast<float>(info->height) || trailing))
        return false;

    float fullSize[2] = {}, placement[4] = {};
    info = nullptr;
    trailing = true;
    Gdiplus::Bitmap* part =
        ExtractImageRect(name, seen, clip, fullSize, placement, &twoColour, &info, &trailing);
    if (!BitmapHolds(part, info, widthBound, heightBound)) return false;
    if (part != nullptr && (!Finite(fullSize, 2) || !Finite(placement, 4) || trailing))
        return false;
    return true;
}

}  // namespace detail

// FuzzSettings: the input is the text the host answers for every setting
// (one character per 4 bytes, after a flag byte saying whether the host knows
// the key). The readers must stay within their buffers whatever the host
// writes; the same text, taken as a file name, goes through the name
// conversions, whose promises are checked.
inline bool RunSettingsInput(const uint8_t* data, size_t size) {
    if (size < 1) return true;
    detail::SettingsKnown().store((data[0] & 1) != 0);
    std::wstring& answer = detail::SettingsAnswer();
    answer.clear();
    for (size_t i = 1; i + 3 < size; i += 4) {
        uint32_t c;
        std::memcpy(&c, data + i, 4);
        answer.push_back(static_cast<wchar_t>(c & 0x1FFFFF));
    }
    {
        detail::ScopedCallback callback(&detail::AnswerFromInput);
        ReadHostSetting(kViewMaxSizeForIterator, 134217728);
        const int32_t regen = ReadRegenCoef();
        if (regen < 1) return false;
    }
    // A name ends at its first null character, as the host's strings do.
    const std::wstring name(answer.c_str());
    return detail::NameConversionsHold(name);
}

// FuzzFilterFile: two bytes give the buffer size (minus 2), the rest is the
// filter file beside the library, read into a buffer of exactly that size.
inline bool RunFilterFileInput(const uint8_t* data, size_t size) {
    if (size < 2) return true;
    const int32_t bufferSize = static_cast<int32_t>(data[0] | (data[1] << 8)) - 2;
    data += 2;
    size -= 2;
    const std::string& folder = detail::ScratchFolder();
    if (folder.empty()) return true;
    const std::string path = folder + "/VlmGDAL.inf";
    if (!detail::WriteInputFile(path, data, size)) {
        unlink(path.c_str());
        return true;
    }
    bool held = true;
    // Room for exactly what the reader may use, so the sanitizer sees any
    // write beyond it.
    std::vector<wchar_t> buffer(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 1, L'x');
    const bool used = vlm::detail::ReadFilterFile(path, bufferSize > 0 ? buffer.data() : nullptr,
                                                  bufferSize);
    if (used) {
        // A used file leaves a terminated text, and only with a real buffer.
        held = bufferSize > 0 &&
               std::find(buffer.begin(), buffer.end(), L'\0') != buffer.end();
    } else if (bufferSize > 0) {
        held = std::all_of(buffer.begin(), buffer.end(), [](wchar_t c) { return c == L'x'; });
    }
    unlink(path.c_str());
    return held;
}

// FuzzImage: a flag byte (ImageFlags), the display size (two floats), a clip
// (four floats), then the bytes of an image file. The file is described,
// registered, asked for bitmaps of the whole image and of the clip (as the
// host asks, possibly while its pyramid builds), released and freed. Images
// of more than kMaxPixelsRead pixels get no pixel requests.
inline constexpr double kMaxPixelsRead = 16777216.0;
inline bool RunImageInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        StartRasterLibrary();
        return true;
    }();
    (void)started;
    if (size < 1 + 6 * sizeof(float)) return true;
    const uint8_t flags = data[0];
    ++data;
    --size;
    float seen[2] = {detail::TakeFloat(data, size), detail::TakeFloat(data, size)};
    const float clip[4] = {detail::TakeFloat(data, size), detail::TakeFloat(data, size),
                           detail::TakeFloat(data, size), detail::TakeFloat(data, size)};
    // Bitmaps of a few hundred pixels at most: the interesting arithmetic
    // lies in the scales and clips, and the pixel loops are costly here.
    for (float& v : seen)
        if (v > 256.0f) v = 256.0f;

    const std::string& folder = detail::ScratchFolder();
    if (folder.empty()) return true;
    const std::string path = folder + "/image";
    if (!detail::WriteInputFile(path, data, size)) {
        unlink(path.c_str());
        return true;
    }
    detail::ProxiesWanted().store((flags & detail::kUseProxies) != 0);
    detail::ScopedCallback callback(&detail::ImageSettings);
    const std::wstring wideName(path.begin(), path.end());
    const wchar_t* name = wideName.c_str();
    const size_t registeredBefore = vlm::detail::RegisteredCount();
    bool held = true;

    bool flag = true;
    Gdiplus::Bitmap* described = GetBmp(name, &flag);
    if (flag != (described != nullptr)) held = false;
    delete described;

    if ((flags & detail::kGeoreference) != 0) {
        double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
        const bool available = IsGetPosAvailable(name);
        const bool placed = GetPos(name, &a, &b, &c, &d, &e, &f);
        if (available != placed) held = false;
    }

    if (DoInitBitmap(name) != nullptr) {
        if ((flags & detail::kSecondReference) != 0) {
            if (DoInitBitmap(name) == nullptr || !FreeBitmap(name)) held = false;
        }
        float imageSize[2] = {0.0f, 0.0f};
        GetImageSize(name, imageSize);
        // Decoders read images of tens of millions of pixels whole, whatever
        // the request; such images are registered, sized and freed only.
        const bool small = static_cast<double>(imageSize[0]) * imageSize[1] <= kMaxPixelsRead;
        if (small) held = detail::RequestRound(name, seen, clip) && held;
        if ((flags & detail::kReleaseBetween) != 0) ReleaseResources(name, true);
        if (small && (flags & detail::kSecondRequests) != 0) {
            const float other[2] = {seen[1] * 0.75f, seen[0] * 1.5f};
            const float inner[4] = {clip[0] + clip[2] / 4, clip[1] + clip[3] / 4, clip[2] / 2,
                                    clip[3] / 2};
            held = detail::RequestRound(name, seen, inner) && held;
            held = detail::RequestRound(name, other, clip) && held;
        }
        float progress = -1.0f;
        const int32_t state = GetProxyState(name, &progress);
        if (state < 1 || state > 4 || !(progress >= 0.0f && progress <= 1.0f)) held = false;
        if (!FreeBitmap(name)) held = false;
    } else {
        // A file that probes but then does not open stays registered (its
        // first request opens it again); the host frees it all the same.
        FreeBitmap(name);
    }
    JoinWorker();
    if (vlm::detail::RegisteredCount() != registeredBefore) held = false;
    unlink(path.c_str());
    return held;
}

// Arbitrary bytes as a TIFF file: its first directory read, and a strip it
// names decoded as Group 4 rows (at most 32,768 x 4,096 of them). Whatever
// the bytes, the reads stay within the file and every row the decoder gives
// holds ascending columns within its width, closed by the width.
inline bool RunTiffStripInput(const uint8_t* data, size_t size) {
    const char* name = "/vsimem/fuzz_tiff_strip.tif";
    VSILFILE* file = VSIFileFromMemBuffer(name, const_cast<GByte*>(data), size, FALSE);
    if (file == nullptr) return true;
    VSIFCloseL(file);
    bool held = true;
    TiffDirectory directory;
    if (ReadTiffDirectory(name, directory) && !directory.stripOffsets.empty() &&
        !directory.stripByteCounts.empty() && directory.columns > 0) {
        G4Strip strip;
        strip.path = name;
        strip.offset = directory.stripOffsets[0];
        strip.size = directory.stripByteCounts[0];
        strip.columns = static_cast<uint32_t>(std::min<uint64_t>(directory.columns, 32768));
        strip.rows = static_cast<uint32_t>(std::min<uint64_t>(directory.rows, 4096));
        strip.leastSignificantBitFirst = directory.fillOrder == 2;
        G4StripDecoder decoder(strip);
        const std::vector<uint32_t>* changes = nullptr;
        for (uint32_t row = 0; row < strip.rows && decoder.NextRow(changes); ++row) {
            const std::vector<uint32_t>& c = *changes;
            if (c.size() < 3 || c.back() != strip.columns) held = false;
            for (size_t j = 1; j < c.size(); ++j)
                if (c[j] < c[j - 1] || c[j] > strip.columns) held = false;
        }
    }
    VSIUnlink(name);
    return held;
}

}  // namespace vlm::fuzz
