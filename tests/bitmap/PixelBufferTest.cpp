// Pixel buffer allocation: the size limit and the injected failure.
#include "bitmap/PixelBuffer.h"

#include <gtest/gtest.h>

#include "bitmap/PixelFormat.h"

namespace {

// Switches the process-wide failure counter off after each test, even one that stopped early.
class PixelBuffer : public ::testing::Test {
protected:
    void TearDown() override { vlm::detail::SetPixelBufferAllocFailAfter(-1); }
};

TEST_F(PixelBuffer, SizeLimitTable) {
    struct Case {
        uint64_t bytes;
        bool succeeds;
    };
    // Zero bytes still give a non-null buffer, so null always means failure. 2^31 is one more than
    // a signed 32-bit size can hold.
    const Case cases[] = {{0, true}, {1, true}, {4096, true}, {uint64_t{1} << 31, false},
                          {UINT64_MAX, false}};
    for (const Case& c : cases) {
        uint8_t* buffer = vlm::AllocatePixelBuffer(c.bytes);
        EXPECT_EQ(buffer != nullptr, c.succeeds) << c.bytes;
        // Touching the last byte shows that the full size is usable. Zero is left out because
        // bytes - 1 would wrap around.
        if (buffer != nullptr && c.bytes > 0) buffer[c.bytes - 1] = 1;
        vlm::FreePixelBuffer(buffer);
    }
}

TEST_F(PixelBuffer, InjectedFailureAfterSuccesses) {
    // Two allocations succeed, then the third fails.
    vlm::detail::SetPixelBufferAllocFailAfter(2);
    uint8_t* a = vlm::AllocatePixelBuffer(16);
    uint8_t* b = vlm::AllocatePixelBuffer(16);
    uint8_t* c = vlm::AllocatePixelBuffer(16);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    vlm::FreePixelBuffer(a);
    vlm::FreePixelBuffer(b);
    vlm::FreePixelBuffer(nullptr);  // sound, like delete[] of null
}

}  // namespace
