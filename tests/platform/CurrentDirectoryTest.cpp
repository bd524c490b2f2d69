// Current directory: reading it, full paths formed without the disk, and
// their form for the system.
#include "platform/CurrentDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using vlm::kPathCapacity;
using vlmtest::Wide;

std::string Cwd() { return vlmtest::CurrentFolder(); }

// Each test runs in a fresh folder and the test's directory comes back after.
class CurrentDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "POSIX path forms: '/' as root and separator, folder names that are "
                        "not UTF-8, a current folder removed under the process "
                        "(CurrentDirectoryTestWin32.cpp holds the Windows forms)";
#endif
        // The folder is noted before the change, since TearDown can only go back to what was read
        // here. When the Windows branch above skips, SetUp returns before this line, saved_ stays
        // empty, and TearDown, which still runs, leaves the folder alone.
        saved_ = Cwd();
        ASSERT_TRUE(vlmtest::ChangeFolder(dir_.path().c_str()));
        // Read back from the system rather than taken from dir_.path(): the two can differ, for
        // example where the path to the folder runs through a symbolic link, and the expected
        // values need the system's spelling.
        here_ = Cwd();
    }
    void TearDown() override {
        if (!saved_.empty()) {
            // Runs before the members are destroyed, so the process has left the folder by the
            // time dir_ goes.
            ASSERT_TRUE(vlmtest::ChangeFolder(saved_.c_str()));
        }
    }

    std::wstring Current() {
        wchar_t folder[kPathCapacity];
        // Turns a result of 0 into an empty string, so a refusal can be compared like a path.
        return vlm::GetCurrentFolder(folder, kPathCapacity) > 0 ? folder : L"";
    }

    std::string saved_;
    vlmtest::TempDir dir_;
    std::string here_;
};

TEST_F(CurrentDirectoryTest, ReadsTheCurrentDirectory) {
    wchar_t folder[kPathCapacity];
    const size_t length = vlm::GetCurrentFolder(folder, kPathCapacity);
    EXPECT_EQ(std::wstring(folder), Wide(here_));
    EXPECT_EQ(length, Wide(here_).size());
    // The capacity counts the terminator: a folder of 6 characters is refused at capacity 6 and
    // returned, with length 6, at capacity 7.
    EXPECT_EQ(vlm::GetCurrentFolder(folder, length), 0u);  // no room for the terminator
    EXPECT_EQ(vlm::GetCurrentFolder(folder, length + 1), length);

    ASSERT_TRUE(vlmtest::ChangeFolder("/"));
    EXPECT_EQ(Current(), L"/");
}

// A folder that cannot be told exactly is not reported at all.
TEST_F(CurrentDirectoryTest, ReportsNoFolderItCouldNotEnterAgain) {
    // The byte 0xFF occurs nowhere in UTF-8, so the name has no exact wide form. The relative name
    // lands in the fresh folder that SetUp entered.
    ASSERT_TRUE(std::filesystem::create_directory("\xFF"));  // a name that is not UTF-8
    ASSERT_TRUE(vlmtest::ChangeFolder("\xFF"));
    EXPECT_EQ(Current(), L"");

    ASSERT_TRUE(std::filesystem::create_directory((here_ + "/gone").c_str()));
    ASSERT_TRUE(vlmtest::ChangeFolder((here_ + "/gone").c_str()));
    // POSIX lets an empty folder be removed while a process stands in it; from then on the current
    // folder has no path to report. The names here are absolute because the process still stands
    // in the folder made above.
    ASSERT_TRUE(std::filesystem::remove(here_ + "/gone"));
    EXPECT_EQ(Current(), L"");
}

struct FullPathCase {
    const char* label;
    std::wstring name;
    std::wstring fullPath;  // empty: refused
    std::wstring filePart;  // empty: none
};

TEST_F(CurrentDirectoryTest, FormsFullPathsWithoutTheDisk) {
    const std::wstring here = Wide(here_);
    const std::vector<FullPathCase> cases = {
        {"absolute", L"/maps/sheet.tif", L"/maps/sheet.tif", L"sheet.tif"},
        {"bare name", L"sheet.tif", here + L"/sheet.tif", L"sheet.tif"},
        {"relative with folder", L"maps/sheet.tif", here + L"/maps/sheet.tif", L"sheet.tif"},
        {"dot folder", L"./sheet.tif", here + L"/./sheet.tif", L"sheet.tif"},
        {"missing file in missing folder", L"/no/such/x.tif", L"/no/such/x.tif", L"x.tif"},
        {"ends in '/'", L"/maps/", L"/maps/", L""},
        {"root", L"/", L"/", L""},
        {"empty", L"", L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        wchar_t fullPath[kPathCapacity];
        // Starts as a pointer that is not null, so the null expected for "/maps/", "/" and the
        // empty name must have been written by the call.
        wchar_t* filePart = reinterpret_cast<wchar_t*>(1);
        const size_t length =
            vlm::GetFullPathOf(c.name.c_str(), fullPath, kPathCapacity, &filePart);
        EXPECT_EQ(length, c.fullPath.size());
        // Holds for the refused empty name too: the buffer must then contain an empty string, not
        // be left unwritten.
        EXPECT_EQ(std::wstring(fullPath), c.fullPath);
        if (c.filePart.empty()) {
            EXPECT_EQ(filePart, nullptr);
        } else {
            ASSERT_NE(filePart, nullptr);
            EXPECT_EQ(std::wstring(filePart), c.filePart);
            // The file part points into the caller's buffer and is no copy: for "/maps/sheet.tif"
            // the length is 15 and the part has 9 characters, so it starts at index 6.
            EXPECT_EQ(filePart - fullPath, static_cast<ptrdiff_t>(length - c.filePart.size()));
        }
    }

    ASSERT_TRUE(vlmtest::ChangeFolder("/"));
    wchar_t fullPath[kPathCapacity];
    wchar_t* filePart = nullptr;
    // The root already ends in the separator, so none may be added: 1 + 9 = 10 characters, not 11.
    EXPECT_EQ(vlm::GetFullPathOf(L"sheet.tif", fullPath, kPathCapacity, &filePart), 10u);
    EXPECT_EQ(std::wstring(fullPath), L"/sheet.tif");
}

TEST_F(CurrentDirectoryTest, RefusesFullPathsOfTheBuffersLengthOrMore) {
    // What a relative name gains in front: the folder and one '/'. A name of 4095 - prefix
    // characters therefore gives a full path of exactly 4095, the longest that leaves room for the
    // terminator.
    const size_t prefix = Wide(here_).size() + 1;
    struct Case {
        const char* label;
        std::wstring name;
        bool fits;
    } cases[] = {
        {"absolute, 4095", L"/" + std::wstring(4094, L'a'), true},
        {"absolute, 4096", L"/" + std::wstring(4095, L'a'), false},
        {"relative, 4095", std::wstring(4095 - prefix, L'a'), true},
        {"relative, 4096", std::wstring(4096 - prefix, L'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        wchar_t fullPath[kPathCapacity];
        wchar_t* filePart = nullptr;
        const size_t length =
            vlm::GetFullPathOf(c.name.c_str(), fullPath, kPathCapacity, &filePart);
        EXPECT_EQ(length, c.fits ? 4095u : 0u);
        EXPECT_EQ(filePart != nullptr, c.fits);
    }

    // A relative name needs the current directory.
    ASSERT_TRUE(std::filesystem::create_directory((here_ + "/gone").c_str()));
    ASSERT_TRUE(vlmtest::ChangeFolder((here_ + "/gone").c_str()));
    ASSERT_TRUE(std::filesystem::remove(here_ + "/gone"));
    wchar_t fullPath[kPathCapacity];
    wchar_t* filePart = nullptr;
    EXPECT_EQ(vlm::GetFullPathOf(L"sheet.tif", fullPath, kPathCapacity, &filePart), 0u);
    EXPECT_EQ(filePart, nullptr);
    // An absolute name is formed without asking for the current folder, so it still works where
    // the relative one has just failed.
    EXPECT_EQ(vlm::GetFullPathOf(L"/maps/sheet.tif", fullPath, kPathCapacity, &filePart), 15u);
}

// POSIX opens a path of any length as it stands.
TEST_F(CurrentDirectoryTest, ExtendedLengthPathIsThePathItself) {
    const std::wstring longPath = L"/" + std::wstring(4000, L'a');
    wchar_t out[kPathCapacity];
    ASSERT_TRUE(vlm::ExtendedLengthPath(longPath.c_str(), out, kPathCapacity));
    EXPECT_EQ(std::wstring(out), longPath);
    // A capacity equal to the length, 4001 here, has no place for the terminator.
    EXPECT_FALSE(vlm::ExtendedLengthPath(longPath.c_str(), out, longPath.size()));
    EXPECT_FALSE(vlm::ExtendedLengthPath(nullptr, out, kPathCapacity));
}

}  // namespace
