// Name conversions in their Windows forms: wchar_t is a UTF-16 unit, GDAL
// takes UTF-8, the ANSI conversion goes through the code page and the locale
// conversion through the C runtime's locale.
#include "platform/NameConversion.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <clocale>
#include <cstdint>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using vlm::kNarrowNameCapacity;

std::wstring Units(const std::vector<uint16_t>& units) {
    std::wstring out;
    for (uint16_t u : units) out.push_back(static_cast<wchar_t>(u));
    return out;
}

bool HeldByCodePage(const std::wstring& text) {
    BOOL usedDefault = FALSE;
    char out[64];
    return WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, out, sizeof out,
                               nullptr, &usedDefault) > 0 &&
           !usedDefault;
}

// UTF-16 to UTF-8 and back over every scalar value, against the test's own
// encoder: characters beyond U+FFFF are surrogate pairs, two units.
TEST(NameConversionWin32, Utf16AndUtf8AgreeOverAllOfUnicode) {
    for (uint32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::wstring wide = (cp < 0x10000 ? std::wstring(1, static_cast<wchar_t>(cp))
                                                : Units({static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)),
                                                         static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF))}));
        char narrow[16];
        ASSERT_TRUE(vlm::ExactUtf8NameFromWide(wide.c_str(), narrow, sizeof narrow)) << cp;
        ASSERT_EQ(std::string(narrow), vlmtest::Narrow(wide)) << cp;
        wchar_t back[4];
        ASSERT_TRUE(vlm::WideNameFromUtf8(narrow, back, 4)) << cp;
        ASSERT_EQ(std::wstring(back), wide) << cp;
    }
    wchar_t two[2];
    EXPECT_FALSE(vlm::WideNameFromUtf8("\xF0\x9F\x98\x80", two, 2)) << "a pair needs two units";
    EXPECT_EQ(two[0], L'\0');
}

TEST(NameConversionWin32, LoneSurrogatesAreRefusedOrReplaced) {
    struct Case {
        const char* label;
        std::wstring wide;
    } cases[] = {
        {"lone high", Units({0x61, 0xD800, 0x62})},
        {"lone low", Units({0x61, 0xDC00, 0x62})},
        {"pair reversed", Units({0x61, 0xDE00, 0xD83D, 0x62})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        char narrow[kNarrowNameCapacity];
        EXPECT_FALSE(vlm::ExactUtf8NameFromWide(c.wide.c_str(), narrow, sizeof narrow));
        EXPECT_STREQ(narrow, "");
        EXPECT_FALSE(vlm::LocaleNameFromWide(c.wide.c_str(), narrow, sizeof narrow));
        ASSERT_TRUE(vlm::AnsiNameFromWide(c.wide.c_str(), narrow, sizeof narrow));
        EXPECT_EQ(std::string(narrow).front(), 'a');
        EXPECT_EQ(std::string(narrow).back(), 'b');
        EXPECT_EQ(std::string(narrow).find('\xED'), std::string::npos) << "no encoded surrogate";
    }
}

// The ANSI conversion keeps what the code page holds, in UTF-8.
TEST(NameConversionWin32, AnsiFormIsTheCodePagesViewInUtf8) {
    char narrow[kNarrowNameCapacity];
    ASSERT_TRUE(vlm::AnsiNameFromWide(L"C:\\maps\\sheet 1.tif", narrow, sizeof narrow));
    EXPECT_STREQ(narrow, "C:\\maps\\sheet 1.tif");
    if (HeldByCodePage(L"\u00e9")) {
        ASSERT_TRUE(vlm::AnsiNameFromWide(L"cart\u00e9.tif", narrow, sizeof narrow));
        EXPECT_STREQ(narrow, "cart\xC3\xA9.tif");
    }
    // "e" followed by a combining acute accent becomes the precomposed character.
    if (HeldByCodePage(L"\u00e9")) {
        ASSERT_TRUE(vlm::AnsiNameFromWide(L"carte\u0301.tif", narrow, sizeof narrow));
        EXPECT_STREQ(narrow, "cart\xC3\xA9.tif");
    }
    if (!HeldByCodePage(L"\u4e16")) {
        ASSERT_TRUE(vlm::AnsiNameFromWide(L"\u4e16.tif", narrow, sizeof narrow));
        EXPECT_EQ(std::string(narrow).find('\xE4'), std::string::npos)
            << "a character the code page lacks does not reach GDAL as itself";
    }
    const std::wstring tooLong(4096, L'a');
    EXPECT_FALSE(vlm::AnsiNameFromWide(tooLong.c_str(), narrow, sizeof narrow));
    EXPECT_STREQ(narrow, "");
}

// The C runtime's "C" locale holds U+0001..U+00FF and nothing beyond.
TEST(NameConversionWin32, LocaleFormUnderTheDefaultLocale) {
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    char narrow[kNarrowNameCapacity];
    EXPECT_TRUE(vlm::LocaleNameFromWide(L"cart\u00e9.tif", narrow, sizeof narrow));
    EXPECT_STREQ(narrow, "cart\xC3\xA9.tif");
    EXPECT_TRUE(vlm::LocaleNameFromWide(L"\u00ff", narrow, sizeof narrow));
    EXPECT_STREQ(narrow, "\xC3\xBF");
    EXPECT_FALSE(vlm::LocaleNameFromWide(L"\u0100", narrow, sizeof narrow));
    EXPECT_STREQ(narrow, "");
    EXPECT_FALSE(vlm::LocaleNameFromWide(L"\u043a\u0430\u0440\u0442\u0430.tif", narrow, sizeof narrow));
    std::setlocale(LC_CTYPE, saved.c_str());
}

// Whatever the code page and the C runtime's locale, the name for the system
// is the exact UTF-8 of the wide name; a lone surrogate names no file.
TEST(NameConversionWin32, FileNamesAreTheExactUtf8) {
    const std::wstring names[] = {L"\u041a\u0430\u0440\u0442\u0430.tif", L"\u5730\u56f3.tif",
                                  L"map_\U0001F5FA.tif", L"\u0141\u00f3d\u017a.tif"};
    for (const std::wstring& name : names) {
        char narrow[kNarrowNameCapacity];
        char exact[kNarrowNameCapacity];
        ASSERT_TRUE(vlm::FileNameFromWide(name.c_str(), narrow, sizeof narrow));
        ASSERT_TRUE(vlm::ExactUtf8NameFromWide(name.c_str(), exact, sizeof exact));
        EXPECT_STREQ(narrow, exact);
        EXPECT_EQ(std::string(narrow), vlmtest::Narrow(name));
    }
    char narrow[kNarrowNameCapacity];
    const std::wstring lone = std::wstring(L"a") + wchar_t(0xD800) + L"b";
    EXPECT_FALSE(vlm::FileNameFromWide(lone.c_str(), narrow, sizeof narrow));
}

}  // namespace
