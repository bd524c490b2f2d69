// Fuzz target: arbitrary text answered by the host's settings callback.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/HostSettings.h"

namespace {
std::wstring answer;
bool known = true;

bool Callback(const wchar_t*, wchar_t* value, int32_t capacity) {
    // The host writes at most `capacity` characters, possibly unterminated.
    const size_t n = std::min(answer.size(), static_cast<size_t>(capacity));
    std::wmemcpy(value, answer.data(), n);
    return known;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    known = (data[0] & 1) != 0;
    answer.clear();
    for (size_t i = 1; i + 3 < size; i += 4) {
        uint32_t c;
        std::memcpy(&c, data + i, 4);
        answer.push_back(static_cast<wchar_t>(c & 0x1FFFFF));
    }
    vlm::SetHostCallback(&Callback);
    vlm::ReadHostSetting(vlm::kViewMaxSizeForIterator, 134217728);
    vlm::ReadRegenCoef();
    vlm::SetHostCallback(nullptr);
    return 0;
}
