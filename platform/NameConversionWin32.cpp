// Name conversions on Windows, where wchar_t holds UTF-16 code units. GDAL
// takes file names as UTF-8 here (GDAL_FILENAME_IS_UTF8 defaults to YES) and
// turns them back into UTF-16, so a file's name reaches it as the exact UTF-8
// of the wide name. The ANSI and locale forms keep what the code page or the
// C runtime's locale hold of a name, for callers that want those.
#include "platform/NameConversion.h"
#include "platform/Utf8.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <vector>

namespace vlm {
namespace {

constexpr uint32_t kReplacement = '?';
// WC_COMPOSITECHECK | WC_DISCARDNS (528): composites become precomposed
// characters where possible, marks that cannot combine are dropped.
constexpr DWORD kAnsiFlags = WC_COMPOSITECHECK | WC_DISCARDNS;

bool IsHigh(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// UTF-16 to UTF-8. A surrogate pair is one character; a lone surrogate is
// '?' when `lenient`, else refuses the name.
bool EncodeUtf8(const wchar_t* wide, char* narrow, size_t capacity, bool lenient) {
    if (narrow == nullptr || capacity == 0) return false;
    narrow[0] = '\0';
    if (wide == nullptr) return false;
    size_t used = 0;
    for (const wchar_t* p = wide; *p != L'\0'; ++p) {
        uint32_t cp = static_cast<uint16_t>(*p);
        if (IsHigh(cp) && IsLow(static_cast<uint16_t>(p[1]))) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint16_t>(p[1]) - 0xDC00);
            ++p;
        } else if (IsHigh(cp) || IsLow(cp)) {
            if (!lenient) {
                narrow[0] = '\0';
                return false;
            }
            cp = kReplacement;
        }
        const size_t length = Utf8Length(cp);
        if (used + length > capacity - 1) {
            narrow[0] = '\0';
            return false;
        }
        EncodeUtf8Char(cp, narrow + used);
        used += length;
    }
    narrow[used] = '\0';
    return true;
}

}  // namespace

bool AnsiNameFromWide(const wchar_t* wide, char* narrow, size_t capacity) {
    if (narrow == nullptr || capacity == 0) return false;
    narrow[0] = '\0';
    if (wide == nullptr) return false;
    // The code page's form, then back to wide: what the code page kept of
    // the name, best-fit and default characters included.
    char ansi[kNarrowNameCapacity];
    if (WideCharToMultiByte(CP_ACP, kAnsiFlags, wide, -1, ansi, sizeof ansi, nullptr,
                            nullptr) == 0) {
        return false;
    }
    std::vector<wchar_t> kept(kNarrowNameCapacity);
    if (MultiByteToWideChar(CP_ACP, 0, ansi, -1, kept.data(), static_cast<int>(kept.size())) ==
        0) {
        return false;
    }
    return EncodeUtf8(kept.data(), narrow, capacity, true);
}

bool ExactUtf8NameFromWide(const wchar_t* wide, char* narrow, size_t capacity) {
    return EncodeUtf8(wide, narrow, capacity, false);
}

bool FileNameFromWide(const wchar_t* wide, char* narrow, size_t capacity) {
    return EncodeUtf8(wide, narrow, capacity, false);
}

bool LocaleNameFromWide(const wchar_t* wide, char* narrow, size_t capacity) {
    if (narrow == nullptr || capacity == 0) return false;
    narrow[0] = '\0';
    if (wide == nullptr) return false;
    for (const wchar_t* p = wide; *p != L'\0'; ++p) {
        // No locale holds a lone surrogate; the runtime would pass it on.
        const uint32_t unit = static_cast<uint16_t>(*p);
        if (IsHigh(unit) && IsLow(static_cast<uint16_t>(p[1]))) {
            ++p;
        } else if (IsHigh(unit) || IsLow(unit)) {
            return false;
        }
    }
    // The runtime's wcstombs under its current locale ("C" unless the host
    // changed it: every character above U+00FF fails), then back with
    // mbstowcs, so the name keeps exactly what that locale holds.
    char local[kNarrowNameCapacity];
    const size_t needed = std::wcstombs(nullptr, wide, 0);
    if (needed == static_cast<size_t>(-1) || needed > sizeof local - 1) return false;
    if (std::wcstombs(local, wide, sizeof local) != needed) return false;
    local[needed] = '\0';
    std::vector<wchar_t> kept(needed + 1);
    const size_t back = std::mbstowcs(kept.data(), local, kept.size());
    if (back == static_cast<size_t>(-1) || back >= kept.size()) return false;
    kept[back] = L'\0';
    return EncodeUtf8(kept.data(), narrow, capacity, false);
}

bool WideNameFromUtf8(const char* narrow, wchar_t* wide, size_t capacity) {
    if (wide == nullptr || capacity == 0) return false;
    wide[0] = L'\0';
    if (narrow == nullptr) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(narrow);
    size_t used = 0;
    while (*p != 0) {
        uint32_t cp = 0;
        size_t length = 0;
        if (!DecodeUtf8(p, cp, length)) {
            wide[0] = L'\0';
            return false;
        }
        const size_t units = cp >= 0x10000 ? 2 : 1;
        if (used + units > capacity - 1) {
            wide[0] = L'\0';
            return false;
        }
        if (units == 2) {
            wide[used++] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
            wide[used++] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            wide[used++] = static_cast<wchar_t>(cp);
        }
        p += length;
    }
    wide[used] = L'\0';
    return true;
}

}  // namespace vlm
