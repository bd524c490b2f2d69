// The example filter file the build writes for installation beside the plug-in:
// byte for byte the built-in list as GetFilter's reader expects it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/RasterStartup.h"

TEST(ExampleFilterFile, IsTheBuiltInListInUtf16LeAfterTheMark) {
    std::ifstream in(VLM_EXAMPLE_FILTER_FILE, std::ios::binary);
    ASSERT_TRUE(in) << VLM_EXAMPLE_FILTER_FILE;
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    // The mark, then two bytes per character of the 434-character list; no
    // terminator and no line end, which the reader would hand on as text.
    ASSERT_EQ(bytes.size(), 2u + 2u * 434u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFE);
    // The list is ASCII: each character is its code, then a zero byte.
    std::wstring decoded;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        EXPECT_EQ(bytes[i + 1], 0) << "character " << (i - 2) / 2;
        decoded += static_cast<wchar_t>(bytes[i]);
    }
    EXPECT_EQ(decoded, std::wstring(vlm::kBuiltInFilter));
}
