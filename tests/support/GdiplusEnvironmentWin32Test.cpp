// Windows: GDI+ runs for the whole test program, as a host keeps it running
// while the plug-in's bitmap objects live (Wine's GDI+ does not insist on it;
// Windows' does).
#include <gtest/gtest.h>

#include <cstdint>

extern "C" {
struct VlmStartupInput {
    uint32_t gdiplusVersion;
    void* debugEventCallback;
    int suppressBackgroundThread;
    int suppressExternalCodecs;
};
__declspec(dllimport) int __stdcall GdiplusStartup(uintptr_t* token, const VlmStartupInput* input,
                                                   void* output);
__declspec(dllimport) void __stdcall GdiplusShutdown(uintptr_t token);
}

namespace {

class GdiplusEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const VlmStartupInput input{1, nullptr, 0, 0};
        ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), 0);
    }
    void TearDown() override { GdiplusShutdown(token_); }

private:
    uintptr_t token_ = 0;
};

// Registered before main runs; GoogleTest owns and deletes it.
[[maybe_unused]] ::testing::Environment* const gdiplus =
    ::testing::AddGlobalTestEnvironment(new GdiplusEnvironment);

}  // namespace
