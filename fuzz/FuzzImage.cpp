// Fuzz target: arbitrary file bytes registered as an image, then whole-image
// and region requests with display sizes and clips taken from the input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "bitmap/GdiplusBitmap.h"
#include "cache/CacheList.h"
#include "cache/ProxyWorker.h"
#include "cache/WholeImageBitmap.h"
#include "extract/ExtractRegion.h"
#include "host/Handshake.h"
#include "platform/HostSettings.h"

namespace {

// Settings: proxies on only when the input asks, with a low unpack minimum
// so that small images exercise the pyramid too.
bool useProxies = false;

bool FuzzSettings(const wchar_t* key, wchar_t* value, int32_t capacity) {
    if (std::wcscmp(key, vlm::kUseTmpFilesForProxyImages) == 0) {
        std::swprintf(value, static_cast<size_t>(capacity), L"%d", useProxies ? 1 : 0);
        return true;
    }
    if (std::wcscmp(key, vlm::kMinImageSizeForUnpack) == 0) {
        std::swprintf(value, static_cast<size_t>(capacity), L"1000");
        return true;
    }
    return false;
}

float TakeFloat(const uint8_t*& data, size_t& size) {
    float value = 0.0f;
    if (size >= sizeof value) {
        std::memcpy(&value, data, sizeof value);
        data += sizeof value;
        size -= sizeof value;
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = [] {
        vlm::InitExtDll(VLM_APIVERSION, &FuzzSettings);
        return true;
    }();
    (void)started;
    if (size < 1 + 6 * sizeof(float)) return 0;
    useProxies = (data[0] & 1) != 0;
    ++data;
    --size;
    float seen[2] = {TakeFloat(data, size), TakeFloat(data, size)};
    float clip[4] = {TakeFloat(data, size), TakeFloat(data, size), TakeFloat(data, size),
                     TakeFloat(data, size)};
    // Keep the bitmaps small enough for the fuzzer's memory limit.
    for (float& v : seen)
        if (v > 4096.0f) v = 4096.0f;

    char path[] = "/tmp/vlmfuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 0;
    const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (written) {
        std::wstring name(path, path + std::strlen(path));
        bool flag = false;
        delete vlm::GetBmp(name.c_str(), &flag);
        if (vlm::DoInitBitmap(name.c_str()) != nullptr) {
            float outSize[2], fullSize[2], placement[4];
            bool twoColour, trailing;
            PixelBufferInfo* info = nullptr;
            vlm::GetFullBitmap(name.c_str(), seen, outSize, &twoColour, &info, &trailing);
            vlm::ExtractImageRect(name.c_str(), seen, clip, fullSize, placement, &twoColour,
                                  &info, &trailing);
            vlm::FreeBitmap(name.c_str());
        }
        vlm::JoinWorker();
    }
    unlink(path);
    return 0;
}
