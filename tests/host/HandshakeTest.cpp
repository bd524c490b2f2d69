// The version handshake: the assertion for older hosts, the stored callback,
// and the start-up that follows in every case.
#include "host/Handshake.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "host/RasterStartup.h"
#include "platform/HostSettings.h"

namespace {

// The sink receives the line as it stands here, without a line end. On standard error a newline
// follows it.
const std::string kAssertionLine =
    "Assertion failed: apiVersion >= APIVERSION, file VlmGDAL, line 47";

// Gives 7 for whatever key is asked, so a 7 read back can't be mistaken for a default.
bool AnswersSeven(const wchar_t*, wchar_t* value, int32_t capacity) {
    if (capacity < 2) return false;
    value[0] = L'7';
    value[1] = L'\0';
    return true;
}

// Restores the process-wide callback and assertion sink after each test.
class Handshake : public ::testing::Test {
protected:
    void SetUp() override { previous_ = vlm::GetHostCallback(); }
    void TearDown() override {
        // An empty sink brings back the output to standard error. This matters because
        // VersionTable's sink refers to a local vector that no longer exists once the test has
        // ended.
        vlm::detail::SetAssertionSink({});
        vlm::SetHostCallback(previous_);
    }

private:
    HostPropertyCallback previous_ = nullptr;
};

TEST_F(Handshake, VersionTable) {
    struct Case {
        int32_t version;
        bool asserts;
    };
    // The first three lie just below, on and just above the limit. INT32_MIN must assert too:
    // compared as unsigned it would be 2147483648 and pass as a newer host.
    const std::vector<Case> cases = {
        {20071110, true}, {20071111, false}, {20071112, false},
        {INT32_MIN, true}, {0, true},        {INT32_MAX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        std::vector<std::string> lines;
        vlm::detail::SetAssertionSink([&](const std::string& line) { lines.push_back(line); });
        // Cleared for each case, so the check after the call can't succeed on a callback left by
        // the case before.
        vlm::SetHostCallback(nullptr);
        EXPECT_EQ(vlm::InitExtDll(c.version, &AnswersSeven), 20071111u);
        // The start-up went on after the assertion: callback stored, filter built.
        EXPECT_EQ(vlm::GetHostCallback(), &AnswersSeven);
        EXPECT_EQ(vlm::ReadHostSetting(vlm::kUseTmpFilesForProxyImages, 1), 7);
        wchar_t filter[8] = {};
        vlm::GetDynamicFilter(filter, 8, nullptr);
        EXPECT_EQ(filter[0], L'.');
        EXPECT_EQ(lines, c.asserts ? std::vector<std::string>{kAssertionLine}
                                   : std::vector<std::string>{});
    }
}

TEST_F(Handshake, AssertionGoesToStandardErrorByDefault) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(vlm::InitExtDll(20071110, nullptr), 20071111u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kAssertionLine + "\n");

    // Each capture starts empty, so the older host's line can't leak into the check for the
    // current version.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vlm::InitExtDll(20071111, nullptr), 20071111u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Handshake, NullCallbackYieldsEveryDefault) {
    // A callback is installed first, so that the null has something to replace. If it were
    // ignored, each setting below would read 7.
    vlm::SetHostCallback(&AnswersSeven);
    EXPECT_EQ(vlm::InitExtDll(20071111, nullptr), 20071111u);
    EXPECT_EQ(vlm::GetHostCallback(), nullptr);
    const std::vector<std::pair<const wchar_t*, int32_t>> defaults = {
        {vlm::kUseTmpFilesForProxyImages, 1},
        {vlm::kMinImageSizeForUnpack, 78905344},
        {vlm::kMaxImageSizeForUnpack, INT32_MIN},
        {vlm::kViewMaxSizeForProxyCreation, 8388608},
        {vlm::kViewMaxSizeForIterator, 134217728},
    };
    for (const auto& d : defaults) EXPECT_EQ(vlm::ReadHostSetting(d.first, d.second), d.second);
    EXPECT_EQ(vlm::ReadRegenCoef(), 2);
}

}  // namespace
