// Name conversions: UTF-8 with '?' for what it cannot encode, the exact UTF-8
// form, the C locale's conversion, and UTF-8 back to wide, with their limits.
#include "platform/NameConversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using vlm::kNarrowNameCapacity;

// A wide string from code points, so that surrogates and values beyond
// Unicode can be written down.
std::wstring Codes(const std::vector<uint32_t>& codes) {
    std::wstring out;
    // The cast keeps the value whole only where wchar_t has 32 bits; with 16 bits 0x10000 would
    // become 0. Tests that use such values are limited to POSIX, while a surrogate such as 0xD800
    // fits either way.
    for (uint32_t c : codes) out.push_back(static_cast<wchar_t>(c));
    return out;
}

class ScopedCtype {
public:
    explicit ScopedCtype(const char* name) {
        // A null name only asks for the present locale. The answer is copied into a string because
        // the next setlocale call may overwrite the text it points to.
        saved_ = std::setlocale(LC_CTYPE, nullptr);
        // If the locale does not exist, setlocale changes nothing and ok() is false; the
        // destructor then sets the locale that is already in force.
        ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~ScopedCtype() { std::setlocale(LC_CTYPE, saved_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string saved_;
    bool ok_ = false;
};

struct EncodeCase {
    const char* label;
    std::wstring wide;
    const char* ansi;   // what AnsiNameFromWide gives
    bool exact;         // ExactUtf8NameFromWide accepts it (and then gives `ansi`)
};

TEST(NameConversion, EncodesUtf8ReplacingWhatItCannotEncode) {
    VLM_POSIX_ONLY("wchar_t holds whole code points and the ANSI conversion is UTF-8 there; "
                   "NameConversionTestWin32.cpp holds the Windows forms");
    // The pairs sit on the borders between encoded lengths: U+07FF is the last character of two
    // bytes and U+0800 the first of three, U+FFFF the last of three and U+10000 the first of four.
    // A value that cannot be encoded becomes one '?' and its neighbours stay, so 61 D800 62 gives
    // "a?b".
    const std::vector<EncodeCase> cases = {
        {"ASCII", L"maps/sheet 1.tif", "maps/sheet 1.tif", true},
        {"empty", L"", "", true},
        {"U+00E9", Codes({0x63, 0xE9}), "c\xC3\xA9", true},
        {"U+07FF, U+0800", Codes({0x7FF, 0x800}), "\xDF\xBF\xE0\xA0\x80", true},
        {"U+20AC", Codes({0x20AC}), "\xE2\x82\xAC", true},
        {"U+FFFF, U+10000", Codes({0xFFFF, 0x10000}), "\xEF\xBF\xBF\xF0\x90\x80\x80", true},
        {"U+1F600", Codes({0x1F600}), "\xF0\x9F\x98\x80", true},
        {"U+10FFFF", Codes({0x10FFFF}), "\xF4\x8F\xBF\xBF", true},
        {"lone high surrogate", Codes({0x61, 0xD800, 0x62}), "a?b", false},
        {"lone low surrogate", Codes({0xDFFF}), "?", false},
        {"above U+10FFFF", Codes({0x110000, 0x61}), "?a", false},
        {"negative wchar_t", Codes({0xFFFFFFFFu}), "?", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        char narrow[kNarrowNameCapacity];
        ASSERT_TRUE(vlm::AnsiNameFromWide(c.wide.c_str(), narrow, sizeof narrow));
        EXPECT_EQ(std::string(narrow), c.ansi);
        // Overwrites the first conversion's result. Otherwise the second check could pass on text
        // that the exact conversion never wrote; on a refusal it must leave an empty string.
        std::fill(std::begin(narrow), std::end(narrow), 'x');
        EXPECT_EQ(vlm::ExactUtf8NameFromWide(c.wide.c_str(), narrow, sizeof narrow), c.exact);
        EXPECT_EQ(std::string(narrow), c.exact ? c.ansi : "");
    }
}

// Against the test's own encoder, over every Unicode scalar value, both ways.
TEST(NameConversion, AgreesWithAnIndependentEncoderOverAllOfUnicode) {
    VLM_POSIX_ONLY("wchar_t holds whole code points and the ANSI conversion is UTF-8 there; "
                   "NameConversionTestWin32.cpp holds the Windows forms");
    // Starts at 1 because 0 is the terminator and would make an empty name.
    for (uint32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        // Surrogates are code points but not characters, and UTF-8 has no form for them.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const wchar_t wide[2] = {static_cast<wchar_t>(cp), L'\0'};
        char narrow[8];
        // ASSERT ends the loop at the first wrong character; EXPECT could print more than a
        // million failures.
        ASSERT_TRUE(vlm::ExactUtf8NameFromWide(wide, narrow, sizeof narrow)) << cp;
        ASSERT_EQ(std::string(narrow), vlmtest::Narrow(wide)) << cp;
        // Room for one character and the terminator, so the way back is also tested at its
        // smallest capacity.
        wchar_t back[2];
        ASSERT_TRUE(vlm::WideNameFromUtf8(narrow, back, 2)) << cp;
        ASSERT_EQ(static_cast<uint32_t>(back[0]), cp);
    }
}

struct LimitCase {
    const char* label;
    std::wstring wide;
    bool fits;
};

TEST(NameConversion, RefusesNarrowFormsBeyondTheBuffer) {
    // The limit counts bytes of the result, not wide characters: 4093 + 2 = 4095 fits, 4094 + 2 =
    // 4096 does not. A lone surrogate takes one byte, since it is written as '?'.
    const std::vector<LimitCase> cases = {
        {"4095 ASCII bytes", std::wstring(4095, L'a'), true},
        {"4096 ASCII bytes", std::wstring(4096, L'a'), false},
        // A two-byte character that would end on the terminator's place.
        {"4094 + 2 bytes", std::wstring(4094, L'a') + L"\u00e9", false},
        {"4093 + 2 bytes", std::wstring(4093, L'a') + L"\u00e9", true},
        {"a '?' in the last place", std::wstring(4094, L'a') + Codes({0xD800}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        char narrow[kNarrowNameCapacity];
        narrow[0] = 'x';
        EXPECT_EQ(vlm::AnsiNameFromWide(c.wide.c_str(), narrow, sizeof narrow), c.fits);
        // A name that is too long is refused as a whole: the buffer holds an empty string, never a
        // shortened name that could belong to another file.
        EXPECT_EQ(std::string(narrow).size(), c.fits ? 4095u : 0u);
    }
    char tiny[1] = {'x'};
    // A capacity of 1 holds just the terminator, which is all an empty name needs.
    EXPECT_TRUE(vlm::AnsiNameFromWide(L"", tiny, 1));
    EXPECT_FALSE(vlm::AnsiNameFromWide(L"a", tiny, 1));
    EXPECT_EQ(tiny[0], '\0');
    // With a capacity of 0 there is no place even for the terminator, so the call can only refuse.
    EXPECT_FALSE(vlm::AnsiNameFromWide(L"a", tiny, 0));
    EXPECT_FALSE(vlm::AnsiNameFromWide(nullptr, tiny, 1));
}

TEST(NameConversion, ConvertsUnderTheCurrentLocaleOrNotAtAll) {
    VLM_POSIX_ONLY("glibc's locales (C.UTF-8); the C runtime's \"C\" locale on Windows is "
                   "tested in NameConversionTestWin32.cpp");
    {
        // The block ends this locale before C.UTF-8 is set below, so the two guards do not
        // overlap.
        ScopedCtype locale("C");
        ASSERT_TRUE(locale.ok());
        char narrow[kNarrowNameCapacity] = "x";
        EXPECT_TRUE(vlm::LocaleNameFromWide(L"maps/sheet.tif", narrow, sizeof narrow));
        EXPECT_STREQ(narrow, "maps/sheet.tif");
        // The C locale takes ASCII only. Even 0x80 and 0xE9, which would fit in a byte, are
        // refused, and no '?' is put in their place as AnsiNameFromWide would do.
        for (const std::wstring& wide : {Codes({0x61, 0x451}), Codes({0xE9}), Codes({0x80})}) {
            narrow[0] = 'x';
            EXPECT_FALSE(vlm::LocaleNameFromWide(wide.c_str(), narrow, sizeof narrow));
            EXPECT_STREQ(narrow, "");
        }
        const std::wstring longest(4095, L'a'), tooLong(4096, L'a');
        EXPECT_TRUE(vlm::LocaleNameFromWide(longest.c_str(), narrow, sizeof narrow));
        EXPECT_FALSE(vlm::LocaleNameFromWide(tooLong.c_str(), narrow, sizeof narrow));
        EXPECT_STREQ(narrow, "");
    }
    ScopedCtype locale("C.UTF-8");
    // The checks under the C locale have already run by now, so a system without C.UTF-8 leaves
    // out only the second half.
    if (!locale.ok()) GTEST_SKIP() << "no C.UTF-8 locale";
    char narrow[kNarrowNameCapacity];
    EXPECT_TRUE(vlm::LocaleNameFromWide(Codes({0x61, 0x451}).c_str(), narrow, sizeof narrow));
    EXPECT_STREQ(narrow, "a\xD1\x91");
    // 4095 wide characters, but the last takes two bytes: 4096 bytes leave no place for the
    // terminator.
    const std::wstring tooLong = std::wstring(4094, L'a') + Codes({0xE9});
    EXPECT_FALSE(vlm::LocaleNameFromWide(tooLong.c_str(), narrow, sizeof narrow));
}

// The name for the system: the locale's form where it has one, else UTF-8;
// nothing for a value that is no character or a form beyond the buffer.
TEST(NameConversion, FileNamesTakeTheLocalesFormOrUtf8) {
    VLM_POSIX_ONLY("glibc's locales; on Windows the name is always its exact UTF-8 "
                   "(NameConversionTestWin32.cpp)");
    const std::wstring cyrillic = Codes({0x41A, 0x430, 0x440, 0x442, 0x430});
    const std::string cyrillicUtf8 = "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0";
    // The expected bytes are the same in both passes for different reasons: the C locale has no
    // form for these letters, so UTF-8 steps in, while in C.UTF-8 the locale's own form is UTF-8.
    // Five letters of two bytes each make 10 bytes.
    for (const char* name : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(name);
        ScopedCtype locale(name);
        if (!locale.ok()) continue;
        char narrow[kNarrowNameCapacity];
        ASSERT_TRUE(vlm::FileNameFromWide(cyrillic.c_str(), narrow, sizeof narrow));
        EXPECT_EQ(std::string(narrow), cyrillicUtf8);
        ASSERT_TRUE(vlm::FileNameFromWide(L"maps/sheet.tif", narrow, sizeof narrow));
        EXPECT_STREQ(narrow, "maps/sheet.tif");
        // Refused and not replaced: a '?' in the name would make it the name of a different file.
        EXPECT_FALSE(vlm::FileNameFromWide(Codes({0x61, 0xD800}).c_str(), narrow, sizeof narrow));
        EXPECT_STREQ(narrow, "");
        EXPECT_FALSE(vlm::FileNameFromWide(Codes({0x110000}).c_str(), narrow, sizeof narrow));
        // The UTF-8 fallback keeps to the same limit: 4094 + 2 bytes is one too many with the
        // terminator.
        const std::wstring tooLong = std::wstring(4094, L'a') + Codes({0x451});
        EXPECT_FALSE(vlm::FileNameFromWide(tooLong.c_str(), narrow, sizeof narrow));
        EXPECT_STREQ(narrow, "");
    }
}

struct DecodeCase {
    const char* label;
    const char* narrow;
    std::wstring wide;  // empty with ok false
    bool ok;
};

TEST(NameConversion, DecodesOnlyWellFormedUtf8) {
    VLM_POSIX_ONLY("wchar_t holds whole code points and the ANSI conversion is UTF-8 there; "
                   "NameConversionTestWin32.cpp holds the Windows forms");
    // Each refused row would yield a value if only the payload bits were joined: C0 AF gives 0x2F,
    // a hidden '/', ED A0 80 gives the surrogate D800, and F4 90 80 80 gives 0x110000. In the
    // truncated row the terminator stands where the third byte should be, so decoding has to stop
    // there.
    const std::vector<DecodeCase> cases = {
        {"ASCII", "/home/maps", L"/home/maps", true},
        {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         Codes({0xE9, 0x20AC, 0x1F600}), true},
        {"stray continuation byte", "a\x80", L"", false},
        {"invalid byte", "a\xFF" "b", L"", false},
        {"overlong '/'", "\xC0\xAF", L"", false},
        {"overlong three bytes", "\xE0\x80\xAF", L"", false},
        {"overlong four bytes", "\xF0\x80\x80\xAF", L"", false},
        {"encoded surrogate", "\xED\xA0\x80", L"", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", L"", false},
        {"five-byte form", "\xF8\x88\x80\x80\x80", L"", false},
        {"truncated at the end", "ab\xE2\x82", L"", false},
        {"missing continuation", "\xC3" "a", L"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        wchar_t wide[64];
        // A mark that a refusal must clear. In "a\x80" the first letter is valid, yet the expected
        // result is empty: nothing decoded before the bad byte is kept.
        wide[0] = L'x';
        EXPECT_EQ(vlm::WideNameFromUtf8(c.narrow, wide, 64), c.ok);
        EXPECT_EQ(std::wstring(wide), c.wide);
    }
    const std::string longest(4095, 'a'), tooLong(4096, 'a');
    std::vector<wchar_t> wide(4096);
    EXPECT_TRUE(vlm::WideNameFromUtf8(longest.c_str(), wide.data(), wide.size()));
    EXPECT_FALSE(vlm::WideNameFromUtf8(tooLong.c_str(), wide.data(), wide.size()));
    // The successful call before left an 'a' here, so the zero shows that the refusal itself
    // emptied the buffer.
    EXPECT_EQ(wide[0], L'\0');
}

}  // namespace
