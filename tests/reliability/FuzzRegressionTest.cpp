// Replays every input kept in fuzz/regressions/<target>/ through the body of
// its fuzz target: inputs that once crashed the library, or broke one of the
// promises the bodies check, must now pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzBodies.h"
#include "reliability/ReliabilityHelpers.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

using Body = bool (*)(const uint8_t*, size_t);

struct Target {
    const char* name;
    Body body;
};

std::vector<fs::path> KeptInputs(const char* target) {
    std::vector<fs::path> inputs;
    const fs::path folder = fs::path(VLM_SOURCE_DIR) / "fuzz" / "regressions" / target;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
            inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class FuzzRegressionTest : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override { vlmtest::EnsureGdal(); }
    // Proxy files of the image body go to a folder of the test's own.
    vlmtest::TempDir tmp;
    vlmtest::ScopedTmpDirValue tmpDir{tmp.path()};
};

TEST_P(FuzzRegressionTest, KeptInputsPass) {
    const Target target = GetParam();
#ifdef _WIN32
    // Their headers make GDAL ask for blocks of 160 GB to 17 TB: glibc's
    // allocator refuses those or hands out untouched pages, while Wine commits
    // 17 GB and writes it, which exhausts the memory of an ordinary machine.
    if (std::string(target.name) == "FuzzImage")
        GTEST_SKIP() << "POSIX only under Wine: GDAL's 17 GB block requests are committed and "
                        "filled there";
#endif
    for (const fs::path& input : KeptInputs(target.name)) {
        SCOPED_TRACE(input.string());
        const std::vector<uint8_t> bytes = ReadAll(input);
        EXPECT_TRUE(target.body(bytes.data(), bytes.size()));
    }
    EXPECT_EQ(detail::RegisteredCount(), 0u);
    EXPECT_EQ(vlmtest::OpenProxyFiles(tmp.path()), 0u);
    EXPECT_EQ(vlmtest::ProxyFilesIn(tmp.path()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressionTest,
                         ::testing::Values(Target{"FuzzImage", &fuzz::RunImageInput},
                                           Target{"FuzzFilterFile", &fuzz::RunFilterFileInput},
                                           Target{"FuzzSettings", &fuzz::RunSettingsInput},
                                           Target{"FuzzTiffStrip", &fuzz::RunTiffStripInput}),
                         [](const ::testing::TestParamInfo<Target>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vlm
