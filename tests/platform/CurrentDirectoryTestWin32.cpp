// The current directory, full paths and name parts in their Windows forms:
// drive letters, '\' and '/' both separators, GetFullPathNameW's results.
#include "platform/CurrentDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/TestSupport.h"

namespace {

using vlm::kPathCapacity;

class CurrentDirectoryWin32Test : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = vlmtest::CurrentFolder();
        ASSERT_TRUE(vlmtest::ChangeFolder(dir_.path()));
        wchar_t folder[kPathCapacity];
        ASSERT_GT(vlm::GetCurrentFolder(folder, kPathCapacity), 0u);
        // The expected folder comes from the function under test itself, so the tests below check
        // that lengths, limits and joined paths agree with it, not that it matches a second
        // source.
        here_ = folder;
    }
    // Must come before dir_ is destroyed: Windows keeps a process's current folder open, and it
    // cannot be removed while the process stands in it.
    void TearDown() override { ASSERT_TRUE(vlmtest::ChangeFolder(saved_)); }

    std::string saved_;
    vlmtest::TempDir dir_;
    std::wstring here_;
};

TEST_F(CurrentDirectoryWin32Test, ReadsTheCurrentDirectory) {
    wchar_t folder[kPathCapacity];
    const size_t length = vlm::GetCurrentFolder(folder, kPathCapacity);
    EXPECT_EQ(length, here_.size());
    // After the first call the length is known to be exact, so this capacity is one short.
    EXPECT_EQ(vlm::GetCurrentFolder(folder, length), 0u);  // no room for the terminator
}

TEST_F(CurrentDirectoryWin32Test, FullPathsAndTheirFileParts) {
    struct Case {
        std::wstring name;
        std::wstring full;      // expected full path
        std::wstring filePart;  // empty: none
    };
    // Unlike the POSIX form, the path is also tidied: in "C:/maps/./x/../sheet.tif" each '/'
    // becomes '\', the "." goes, and "x" and ".." cancel out, which leaves "C:\maps\sheet.tif". A
    // name that ends in a separator has no file part.
    const Case cases[] = {
        {L"sheet.tif", here_ + L"\\sheet.tif", L"sheet.tif"},
        {L"maps/sheet.tif", here_ + L"\\maps\\sheet.tif", L"sheet.tif"},
        {L"C:\\maps\\sheet.tif", L"C:\\maps\\sheet.tif", L"sheet.tif"},
        {L"C:/maps/./x/../sheet.tif", L"C:\\maps\\sheet.tif", L"sheet.tif"},
        {L"C:\\maps\\", L"C:\\maps\\", L""},
    };
    for (const Case& c : cases) {
        wchar_t full[kPathCapacity];
        wchar_t* part = nullptr;
        const size_t length = vlm::GetFullPathOf(c.name.c_str(), full, kPathCapacity, &part);
        EXPECT_EQ(std::wstring(full), c.full) << std::string(c.name.begin(), c.name.end());
        EXPECT_EQ(length, c.full.size());
        // A null part counts as empty text here, so the table can state "none" as an empty string.
        EXPECT_EQ(part != nullptr ? std::wstring(part) : std::wstring(), c.filePart);
    }
    // The path has 17 characters and needs 18 places. A refusal must also leave the part null,
    // since nothing in the buffer could be pointed to.
    wchar_t tiny[4];
    wchar_t* part = nullptr;
    EXPECT_EQ(vlm::GetFullPathOf(L"C:\\maps\\sheet.tif", tiny, 4, &part), 0u);
    EXPECT_EQ(part, nullptr);
}

// Paths of MAX_PATH (260) characters or more take the "\\?\" form, shares
// "\\?\UNC\"; shorter ones and those already in a long form stay.
TEST(NamePartsWin32, ExtendedLengthPaths) {
    const std::wstring tail(300, L'a');
    const std::wstring shortPath = L"C:\\" + std::wstring(255, L'a');  // 258 characters
    struct Case {
        std::wstring path;
        // The third row is the first length that changes: 258 + 2 = 260 characters. For a share
        // the two leading backslashes give way to the longer prefix instead of following it, and a
        // path that already has the prefix must not get a second one.
        std::wstring form;
    } cases[] = {
        {L"C:\\maps\\sheet.tif", L"C:\\maps\\sheet.tif"},
        {shortPath, shortPath},
        {shortPath + L"bb", L"\\\\?\\" + shortPath + L"bb"},
        {L"C:\\" + tail, L"\\\\?\\C:\\" + tail},
        {L"\\\\server\\share\\" + tail, L"\\\\?\\UNC\\server\\share\\" + tail},
        {L"\\\\?\\C:\\" + tail, L"\\\\?\\C:\\" + tail},
    };
    for (const Case& c : cases) {
        wchar_t out[kPathCapacity];
        ASSERT_TRUE(vlm::ExtendedLengthPath(c.path.c_str(), out, kPathCapacity));
        EXPECT_EQ(std::wstring(out), c.form);
    }
    // The result would take 303 + 4 = 307 characters, so a buffer of 8 is refused.
    wchar_t tiny[8];
    EXPECT_FALSE(vlm::ExtendedLengthPath((L"C:\\" + tail).c_str(), tiny, 8));
}

TEST(NamePartsWin32, RootedNamesAndFileParts) {
    EXPECT_TRUE(vlm::IsRootedName(L"C:\\a.tif"));
    EXPECT_TRUE(vlm::IsRootedName(L"c:/a.tif"));
    EXPECT_TRUE(vlm::IsRootedName(L"\\\\server\\share\\a.tif"));
    // A leading separator is enough to make a name rooted, even without a drive; a drive without a
    // separator after it, as in the next line, is not.
    EXPECT_TRUE(vlm::IsRootedName(L"\\a.tif"));
    EXPECT_FALSE(vlm::IsRootedName(L"C:a.tif")) << "relative to drive C's current folder";
    EXPECT_FALSE(vlm::IsRootedName(L"maps\\a.tif"));
    // The colon ends the drive part, so the file part starts after it although there is no
    // separator.
    EXPECT_STREQ(vlm::FilePartOf(L"C:a.tif"), L"a.tif");
    // Whichever separator comes last decides, even when both kinds are mixed; a name with none of
    // them, as below, is its own file part.
    EXPECT_STREQ(vlm::FilePartOf(L"maps/sub\\a.tif"), L"a.tif");
    EXPECT_STREQ(vlm::FilePartOf(L"a.tif"), L"a.tif");
}

}  // namespace
