// Integer host settings read through the host callback.
#include "platform/HostSettings.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

// Runs the integer readers of vlm against settings texts and checks the number, default or limit
// each one returns. Most cases build a fresh ScopedSettings, put a text under the reader's key or
// leave the key out, and then call the reader, which finds the text through the host callback.
// That callback is shared by the whole process, so a test that replaces it must put it back. The
// tables keep three situations apart: a missing key, an empty text and a text that holds no
// number.
const wchar_t* const kKey = vlm::kUseTmpFilesForProxyImages;

// The default passed is 1, so a missing key (1) can be told from a text without a number (0).
// Numbers end at the first character that is not a digit, and values too large for int32_t stop at
// its limits instead of wrapping: 4294967301 must give INT32_MAX, not 5.
TEST(HostSettings, ValueTable) {
    struct Case {
        const char* name;
        bool known;
        std::wstring text;
        int32_t expected;
    };
    // 510 blanks, a 7, then 89 more digits: only the 7 is inside the first 511.
    const std::wstring cut = std::wstring(510, L' ') + L"7" + std::wstring(89, L'8');
    const std::vector<Case> cases = {
        {"unknown key: default", false, L"", 1},
        {"0", true, L"0", 0},
        {"a word", true, L"yes", 0},
        {"blank then 2", true, L" 2", 2},
        {"empty text", true, L"", 0},
        {"sign and trailing text", true, L"-42px", -42},
        {"plus sign", true, L"+9", 9},
        {"600 characters cut to 511", true, cut, 7},
        {"INT32_MAX", true, L"2147483647", INT32_MAX},
        {"one above INT32_MAX saturates", true, L"2147483648", INT32_MAX},
        {"2^32 saturates, not 0", true, L"4294967296", INT32_MAX},
        {"2^32 + 5 saturates, not 5", true, L"4294967301", INT32_MAX},
        {"INT32_MIN", true, L"-2147483648", INT32_MIN},
        {"below INT32_MIN saturates", true, L"-4294967297", INT32_MIN},
        {"beyond 64 bits saturates", true, L"123456789012345678901234567890", INT32_MAX},
        {"non-ASCII ends the number", true, L"12\u00E93", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vlmtest::ScopedSettings settings;
        // Leaving the key unset is a case of its own: it yields the default, while setting an
        // empty text yields 0.
        if (c.known) settings.Set(kKey, c.text);
        EXPECT_EQ(vlm::ReadHostSetting(kKey, 1), c.expected);
    }
}

TEST(HostSettings, NullCallbackYieldsDefaults) {
    // The callback is global, so it is saved here and restored at the end. The checks between are
    // EXPECTs, which let the test run on to the restoring call even when one fails.
    const HostPropertyCallback previous = vlm::GetHostCallback();
    vlm::SetHostCallback(nullptr);
    EXPECT_EQ(vlm::ReadHostSetting(vlm::kMinImageSizeForUnpack, 78905344), 78905344);
    // INT32_MIN shows that the caller's default comes back unchanged, even at the edge of the
    // range.
    EXPECT_EQ(vlm::ReadHostSetting(vlm::kMaxImageSizeForUnpack, INT32_MIN), INT32_MIN);
    EXPECT_EQ(vlm::ReadRegenCoef(), 2);
    vlm::SetHostCallback(previous);
}

// Setting and erasing the key between reads must show at once, so a reader that kept its first
// result would fail at the second check.
TEST(HostSettings, ReadOnEveryCall) {
    vlmtest::ScopedSettings settings;
    EXPECT_EQ(vlm::ReadHostSetting(kKey, 1), 1);
    settings.Set(kKey, L"0");
    EXPECT_EQ(vlm::ReadHostSetting(kKey, 1), 0);
    settings.Erase(kKey);
    EXPECT_EQ(vlm::ReadHostSetting(kKey, 1), 1);
}

// A missing key and an empty text both give 2, unlike ReadHostSetting, where an empty text gives
// 0. Other texts are read as numbers and raised to at least 1, so "abc" reads as 0 and ends as 1.
TEST(HostSettings, RegenCoefTable) {
    struct Case {
        bool known;
        std::wstring text;
        int32_t expected;
    };
    const std::vector<Case> cases = {
        {false, L"", 2}, {true, L"", 2},   {true, L"3", 3},
        {true, L"0", 1}, {true, L"-3", 1}, {true, L"abc", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vlmtest::Narrow(c.text));
        vlmtest::ScopedSettings settings;
        if (c.known) settings.Set(vlm::kRegenCoef, c.text);
        EXPECT_EQ(vlm::ReadRegenCoef(), c.expected);
    }
}

// Anything below 1 falls back to the default instead of being raised to 1, and anything above 16
// is cut to 16. 2147483648 first saturates as an integer and then meets the same upper limit.
TEST(HostSettings, ProxyBuildThreadsTable) {
    struct Case {
        bool known;
        std::wstring text;
        int32_t expected;
    };
    const int32_t byDefault = vlm::kDefaultProxyBuildThreads;
    const std::vector<Case> cases = {
        {false, L"", byDefault}, {true, L"", byDefault},  {true, L"0", byDefault},
        {true, L"-2", byDefault}, {true, L"abc", byDefault}, {true, L"1", 1},
        {true, L"3", 3},          {true, L" 7 threads", 7}, {true, L"16", 16},
        {true, L"17", 16},        {true, L"2147483648", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vlmtest::Narrow(c.text));
        vlmtest::ScopedSettings settings;
        if (c.known) settings.Set(vlm::kProxyBuildThreads, c.text);
        EXPECT_EQ(vlm::ReadProxyBuildThreads(), c.expected);
    }
    // The default must itself lie in the range allowed to a host's value.
    EXPECT_GE(byDefault, 1);
    EXPECT_LE(byDefault, vlm::kMaxProxyBuildThreads);
}

// Zero, negative and wordy texts give the default of 16, not the minimum of 1. The upper limit is
// 32, twice the default, so 32 passes and 33 is cut.
TEST(HostSettings, DirectReadThreadsTable) {
    struct Case {
        bool known;
        std::wstring text;
        int32_t expected;
    };
    const std::vector<Case> cases = {
        {false, L"", 16},  {true, L"0", 16},  {true, L"-1", 16}, {true, L"many", 16},
        {true, L"1", 1},   {true, L"4", 4},   {true, L"32", 32}, {true, L"33", 32},
        {true, L"99999999999", 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vlmtest::Narrow(c.text));
        vlmtest::ScopedSettings settings;
        if (c.known) settings.Set(vlm::kDirectReadThreads, c.text);
        EXPECT_EQ(vlm::ReadDirectReadThreads(), c.expected);
    }
}

// The stretch and nodata settings take only the values they define; anything
// else is off, as without the key. Averaging is on unless a number says 0.
TEST(HostSettings, StretchAndNoDataTables) {
    // One text goes to all three settings, so a row shows how differently they read it: "2" is a
    // valid stretch, leaves transparency off and keeps averaging on. "yes" must keep averaging on,
    // although ReadHostSetting turns a word into 0.
    struct Case {
        bool known;
        std::wstring text;
        int32_t stretch;
        bool transparent;
        bool averaged;  // only a number reading 0 turns averaging off
    };
    const std::vector<Case> cases = {
        {false, L"", 0, false, true},     {true, L"", 0, false, true},
        {true, L"0", 0, false, false},    {true, L"1", 1, true, true},
        {true, L" 2", 2, false, true},    {true, L"3", 0, false, true},
        {true, L"-1", 0, false, true},    {true, L"yes", 0, false, true},
        {true, L"1 please", 1, true, true}, {true, L" 0 ", 0, false, false},
        {true, L"-0", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vlmtest::Narrow(c.text));
        vlmtest::ScopedSettings settings;
        if (c.known) {
            settings.Set(vlm::kStretchHighBitDepth, c.text);
            settings.Set(vlm::kTransparentNoData, c.text);
            settings.Set(vlm::kDirectReadResampling, c.text);
        }
        EXPECT_EQ(vlm::ReadStretchHighBitDepth(), c.stretch);
        EXPECT_EQ(vlm::ReadTransparentNoData(), c.transparent);
        EXPECT_EQ(vlm::ReadDirectReadAveraging(), c.averaged);
    }
}

// The temporary disk's reserve: megabytes as given from 0 on, else a tenth of
// the volume, at most 4,096 MB; the full-resolution copy's three values.
TEST(HostSettings, TempDiskReserveAndFullResolutionTables) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    // The same text feeds both settings: "512" is a reserve of 512 MB but no valid full-resolution
    // value, which therefore stays 2. "0" is an explicit reserve of nothing, not a request for the
    // default.
    struct Case {
        bool known;
        std::wstring text;
        uint64_t reserveOf1000MiB, reserveOf100GiB;
        int32_t fullResolution;
    };
    const std::vector<Case> cases = {
        {false, L"", 100 * kMiB, 4096 * kMiB, 2}, {true, L"", 100 * kMiB, 4096 * kMiB, 2},
        {true, L"0", 0, 0, 0},                     {true, L"1", kMiB, kMiB, 1},
        {true, L"512", 512 * kMiB, 512 * kMiB, 2}, {true, L"-1", 100 * kMiB, 4096 * kMiB, 2},
        {true, L"lots", 100 * kMiB, 4096 * kMiB, 2}, {true, L" 2", 2 * kMiB, 2 * kMiB, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vlmtest::Narrow(c.text));
        vlmtest::ScopedSettings settings;
        if (c.known) {
            settings.Set(vlm::kTempDiskReserveMB, c.text);
            settings.Set(vlm::kPyramidFullResolution, c.text);
        }
        EXPECT_EQ(vlm::ReadTempDiskReserve(1000 * kMiB), c.reserveOf1000MiB);
        // 102400 MiB is 100 GiB; a tenth would be 10240 MiB, so the default stops at 4096. For
        // 1000 MiB the tenth, 100 MiB, applies.
        EXPECT_EQ(vlm::ReadTempDiskReserve(102400 * kMiB), c.reserveOf100GiB);
        EXPECT_EQ(vlm::ReadPyramidFullResolution(), c.fullResolution);
    }
}

}  // namespace
