// Name conversions on Linux: UTF-8 stands in for the ANSI code page, and the
// locale conversion is the C library's wide-to-multibyte conversion.
#include "platform/NameConversion.h"
#include "platform/Utf8.h"

#include <cstdint>
#include <cwchar>

namespace vlm {
namespace {

constexpr uint32_t kReplacement = '?';

bool IsEncodable(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Shared body of the two UTF-8 encoders; `lenient` replaces what cannot be
// encoded instead of refusing the name.
bool EncodeUtf8(const wchar_t* wide, char* narrow, size_t capacity, bool lenient) {
    if (narrow == nullptr || capacity == 0) return false;
    narrow[0] = '\0';
    if (wide == nullptr) return false;
    size_t used = 0;
    for (const wchar_t* p = wide; *p != L'\0'; ++p) {
        uint32_t cp = static_cast<uint32_t>(*p);
        if (!IsEncodable(cp)) {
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
    return EncodeUtf8(wide, narrow, capacity, true);
}

bool ExactUtf8NameFromWide(const wchar_t* wide, char* narrow, size_t capacity) {
    return EncodeUtf8(wide, narrow, capacity, false);
}

namespace {

enum class LocaleForm { Made, Missing, TooLong };

// wcsrtombs with a state of our own is wcstombs without the hidden shared
// state, so concurrent conversions cannot disturb each other.
LocaleForm ToLocaleForm(const wchar_t* wide, char* narrow, size_t capacity) {
    std::mbstate_t state{};
    const wchar_t* source = wide;
    const size_t needed = std::wcsrtombs(nullptr, &source, 0, &state);
    if (needed == static_cast<size_t>(-1)) return LocaleForm::Missing;
    if (needed > capacity - 1) return LocaleForm::TooLong;
    state = std::mbstate_t{};
    source = wide;
    const size_t written = std::wcsrtombs(narrow, &source, capacity, &state);
    if (written != needed) {
        narrow[0] = '\0';
        return LocaleForm::Missing;
    }
    return LocaleForm::Made;
}

// Values that are no character at all (surrogates, beyond U+10FFFF) exist in
// no locale; glibc's UTF-8 would still give them invalid bytes.
bool AllCharacters(const wchar_t* wide) {
    for (const wchar_t* p = wide; *p != L'\0'; ++p) {
        if (!IsEncodable(static_cast<uint32_t>(*p))) return false;
    }
    return true;
}

}  // namespace

bool LocaleNameFromWide(const wchar_t* wide, char* narrow, size_t capacity) {
    if (narrow == nullptr || capacity == 0) return false;
    narrow[0] = '\0';
    if (wide == nullptr || !AllCharacters(wide)) return false;
    return ToLocaleForm(wide, narrow, capacity) == LocaleForm::Made;
}

bool FileNameFromWide(const wchar_t* wide, char* narrow, size_t capacity) {
    if (narrow == nullptr || capacity == 0) return false;
    narrow[0] = '\0';
    if (wide == nullptr || !AllCharacters(wide)) return false;
    switch (ToLocaleForm(wide, narrow, capacity)) {
        case LocaleForm::Made:
            return true;
        case LocaleForm::TooLong:
            return false;
        case LocaleForm::Missing:
            break;
    }
    // Names the locale cannot write are UTF-8 on today's systems, whatever
    // locale the host process happens to run in.
    return EncodeUtf8(wide, narrow, capacity, false);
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
        if (used + 1 > capacity - 1) {
            wide[0] = L'\0';
            return false;
        }
        wide[used++] = static_cast<wchar_t>(cp);
        p += length;
    }
    wide[used] = L'\0';
    return true;
}

}  // namespace vlm
