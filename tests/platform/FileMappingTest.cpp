// Temporary files, mappings and views: where files are made and that they
// vanish, reservation of blocks, bounds of views, granularity, injected faults.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <string>
#include <vector>

#include "platform/FileMapping.h"
#include "proxy/ProxyTestHelpers.h"

namespace {

using vlm::FileMapping;
using vlm::MappedView;
using vlm::TempFile;
using vlm::ViewAccess;
using vlm::detail::FileMappingOp;

class FileMappingTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so this member is made before the test
    // body and destroyed after it, and its lifetime brackets all faults that the body injects.
    vlmtest::ScopedFileMappingFaults faults;
};

bool StartsWith(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix compares as different and does not throw, because position 0
    // is valid even in an empty string.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Where a proxy file's name starts inside its folder. GetTempFileNameW keeps
// only the first three characters of the prefix "GDALExt".
#ifdef _WIN32
const std::string kNamePrefix = "\\GDA";
#else
const std::string kNamePrefix = "/GDALExt";
#endif

#ifdef _WIN32
// Windows has no unnamed files: the file is named in the folder while its
// level lives, hidden, temporary, shared for reading only, and the system
// deletes it with its last handle.
TEST_F(FileMappingTest, FileIsHiddenTemporaryAndGoesWithItsLastHandle) {
    // Declared before the file, so it is destroyed after it: the file is closed before its folder
    // goes. The other tests keep the same order.
    vlmtest::ScopedTmpDir tmp;
    TempFile file = TempFile::Create();
    ASSERT_TRUE(file.IsOpen());
    EXPECT_TRUE(StartsWith(file.Name(), tmp.path() + kNamePrefix)) << file.Name();
    EXPECT_EQ(tmp.Files().size(), 1u);
    EXPECT_EQ(vlmtest::OpenProxyFiles(tmp.path()), 1u) << "held: others may only read it";
    EXPECT_EQ(vlmtest::ProxyFilesIn(tmp.path()), 0u);
    vlm::detail::TempFileStat stat;
    ASSERT_TRUE(vlm::detail::StatTempFile(file, stat));
    // Hidden (Wine keeps no other attribute of the three: temporary, not indexed).
    EXPECT_EQ(stat.mode & 0x2u, 0x2u);
    EXPECT_EQ(stat.size, 0u);
    file.Close();
    // Checked while tmp still exists, so the empty folder is the work of Close and not of the
    // folder's own removal.
    EXPECT_TRUE(tmp.Files().empty()) << "deleted on close";
}
#endif

TEST_F(FileMappingTest, FileIsPrivateNamedAndAlreadyRemovedFromTmpdir) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX: unnamed files, permission bits and link counts";
#endif
    vlmtest::ScopedTmpDir tmp;
    TempFile file = TempFile::Create();
    ASSERT_TRUE(file.IsOpen());
    // The name still reads as a path in the folder although the listing below finds no entry: it
    // tells where the file was made and cannot be used to open it again.
    EXPECT_TRUE(StartsWith(file.Name(), tmp.path() + "/GDALExt")) << file.Name();
    EXPECT_TRUE(tmp.Files().empty());
    vlm::detail::TempFileStat stat;
    ASSERT_TRUE(vlm::detail::StatTempFile(file, stat));
    EXPECT_TRUE(StartsWith(stat.location, tmp.path() + "/")) << stat.location;
    // Reading and writing for the owner, nothing for group and others.
    EXPECT_EQ(stat.mode, 0600u);
    // With no link left, the system frees the storage once the last descriptor and mapping are
    // gone, even if the process ends abruptly.
    EXPECT_EQ(stat.links, 0u);
    EXPECT_EQ(stat.size, 0u);
}

TEST_F(FileMappingTest, TmpdirIsReadAtEveryCreation) {
    vlmtest::ScopedTmpDir first;
    TempFile a = TempFile::Create();
    std::string secondPath;
    {
        // The inner scope changes the temporary folder for b alone. When it closes, the variable
        // names the first folder again, which is why c is expected there; a folder remembered from
        // the first call would put b in the wrong place.
        vlmtest::ScopedTmpDir second;
        secondPath = second.path();
        TempFile b = TempFile::Create();
        ASSERT_TRUE(b.IsOpen());
        EXPECT_TRUE(StartsWith(b.Name(), second.path() + kNamePrefix)) << b.Name();
    }
    TempFile c = TempFile::Create();
    ASSERT_TRUE(a.IsOpen());
    ASSERT_TRUE(c.IsOpen());
    EXPECT_TRUE(StartsWith(a.Name(), first.path() + kNamePrefix));
    EXPECT_TRUE(StartsWith(c.Name(), first.path() + kNamePrefix));
    vlm::detail::TempFileStat statA, statC;
    ASSERT_TRUE(vlm::detail::StatTempFile(a, statA));
    ASSERT_TRUE(vlm::detail::StatTempFile(c, statC));
    // Both names start with the same folder and prefix, so only the location the system reports
    // can tell the files apart.
    EXPECT_NE(statA.location, statC.location) << "two distinct files";
}

TEST_F(FileMappingTest, MissingOrUnsetTmpdir) {
    vlmtest::ScopedTmpDir tmp;
    vlmtest::SetEnvironment(vlmtest::kTempFolderVariable, (tmp.path() + "/no-such-folder").c_str());
    // A folder that is named but does not exist is a failure; there is no fallback to another
    // folder as there is for an unset variable.
    EXPECT_FALSE(TempFile::Create().IsOpen());
#ifdef _WIN32
    // Without TMP, GetTempPathW goes on to TEMP and the user's profile.
    vlmtest::SetEnvironment(vlmtest::kTempFolderVariable, nullptr);
    EXPECT_TRUE(TempFile::Create().IsOpen());
    // The rest checks the "/tmp" fallback, which only the POSIX branch has.
    return;
#endif
    // An empty value counts as unset: this and the null value below lead to the same folder.
    vlmtest::SetEnvironment("TMPDIR", "");
    TempFile inTmp = TempFile::Create();
    ASSERT_TRUE(inTmp.IsOpen());
    EXPECT_TRUE(StartsWith(inTmp.Name(), "/tmp/GDALExt")) << inTmp.Name();
    vlmtest::SetEnvironment("TMPDIR", nullptr);
    EXPECT_TRUE(StartsWith(TempFile::Create().Name(), "/tmp/GDALExt"));
}

TEST_F(FileMappingTest, MappingReservesEveryBlockAndReadsZero) {
    vlmtest::ScopedTmpDir tmp;
    TempFile file = TempFile::Create();
    // 196,708 bytes, deliberately no multiple of a page or of the granularity, so a size rounded
    // up anywhere would show in the comparisons below.
    const uint64_t size = 3 * 65536 + 100;
    FileMapping mapping = FileMapping::Create(file, size);
    ASSERT_TRUE(mapping.IsValid());
    EXPECT_EQ(mapping.Size(), size);
    vlm::detail::TempFileStat stat;
    ASSERT_TRUE(vlm::detail::StatTempFile(file, stat));
    EXPECT_EQ(stat.size, size);
    // A sparse file would report the full size too, with fewer bytes allocated; this comparison is
    // what shows the reservation. It allows more than the size because storage is handed out in
    // whole blocks.
    EXPECT_GE(stat.allocatedBytes, size);
    MappedView view = mapping.MapView(0, size, ViewAccess::Read);
    ASSERT_TRUE(view.IsMapped());
    EXPECT_EQ(std::vector<uint8_t>(view.Data(), view.Data() + size), std::vector<uint8_t>(size, 0));
}

// A real full disk: a folder on a small file system, named by
// VLM_SMALL_DISK_FOLDER (scripts/windows/test.sh mounts a 4 MiB tmpfs for it
// where it may). A mapping larger than the free space fails when it is made:
// without the reservation Wine would map it, and the first write past the
// free space would be a page fault that ends the process.
TEST_F(FileMappingTest, AMappingLargerThanTheDiskFailsWhenMade) {
    const auto folder = vlmtest::GetEnvironment("VLM_SMALL_DISK_FOLDER");
    if (!folder) GTEST_SKIP() << "no small file system named in VLM_SMALL_DISK_FOLDER";
    vlmtest::ScopedTempFolderVariable tmp(*folder);
    {
        // The inner scope closes this file before the next one is made, so anything the failed
        // attempt took is returned to the small disk first.
        TempFile file = TempFile::Create();
        ASSERT_TRUE(file.IsOpen());
        // 64 MiB, far beyond a disk of 4 MiB. The failure has to appear here, as an invalid
        // mapping, before any view exists.
        EXPECT_FALSE(FileMapping::Create(file, uint64_t{64} << 20).IsValid());
    }
    // What fits is made, and every byte of it can be written.
    TempFile file = TempFile::Create();
    const uint64_t size = uint64_t{1} << 20;
    FileMapping mapping = FileMapping::Create(file, size);
    ASSERT_TRUE(mapping.IsValid());
    MappedView view = mapping.MapView(0, size, ViewAccess::Write);
    ASSERT_TRUE(view.IsMapped());
    // Touches every page, so a block that had not been reserved would be noticed here and not in
    // the creation above.
    std::fill_n(view.Data(), size, uint8_t{0xAB});
    EXPECT_TRUE(view.Unmap());
    // The view, the mapping and the file are all let go before the folder is listed: on Windows
    // the file stays in the folder until its last handle is closed.
    mapping.Close();
    file.Close();
    EXPECT_TRUE(vlmtest::ListFolder(*folder).empty());
}

TEST_F(FileMappingTest, ZeroBytesClosedFilesAndInjectedFailuresGiveNoMapping) {
    TempFile file = TempFile::Create();
    EXPECT_FALSE(FileMapping::Create(file, 0).IsValid());
    EXPECT_FALSE(FileMapping::Create(TempFile(), 4096).IsValid());
    // The count 1 makes the next reservation fail. Mapping creation is armed separately below, so
    // each of the two steps is shown to end in an invalid mapping on its own.
    vlm::detail::FailFileMappingOp(FileMappingOp::Reserve, 1);
    EXPECT_FALSE(FileMapping::Create(file, 4096).IsValid());
    vlm::detail::FailFileMappingOp(FileMappingOp::CreateMapping, 1);
    EXPECT_FALSE(FileMapping::Create(file, 4096).IsValid());
    // The same file maps normally afterwards: a failed attempt leaves the file usable, and a fault
    // that has fired does not fire again.
    EXPECT_TRUE(FileMapping::Create(file, 4096).IsValid());
}

TEST_F(FileMappingTest, InjectedFailuresOfTheNthCall) {
    // With a count of 2 the first call passes, the second fails and the third passes again: the
    // fault counts calls down, strikes once and is then spent.
    vlm::detail::FailFileMappingOp(FileMappingOp::CreateFile, 2);
    EXPECT_TRUE(TempFile::Create().IsOpen());
    EXPECT_FALSE(TempFile::Create().IsOpen());
    EXPECT_TRUE(TempFile::Create().IsOpen());
    // Finding the folder is a step of its own inside Create, and its failure also ends in a file
    // that is not open.
    vlm::detail::FailFileMappingOp(FileMappingOp::FindTempFolder, 1);
    EXPECT_FALSE(TempFile::Create().IsOpen());
    EXPECT_TRUE(TempFile::Create().IsOpen());
}

TEST_F(FileMappingTest, ViewsStayInsideTheMapping) {
    TempFile file = TempFile::Create();
    // Offsets are multiples of the system's granularity, so the same table holds where it is 4096
    // and where it is 65,536.
    const uint64_t page = vlm::AllocationGranularity();
    FileMapping mapping = FileMapping::Create(file, 4 * page);
    ASSERT_TRUE(mapping.IsValid());
    struct Case {
        uint64_t offset, length;
        bool mapped;
    };
    // The refused rows cover one byte past the end, a start at or beyond the end, no bytes, and an
    // offset off the granularity. In the last row offset + length wraps around: with a page of
    // 4096 the sum is 4095, which looks as if it were inside, so the bounds cannot be checked by
    // that sum alone.
    const Case cases[] = {
        {0, 4 * page, true},      {page, 3 * page, true},
        {3 * page, page, true},   {3 * page, page + 1, false},
        {0, 4 * page + 1, false}, {4 * page, 1, false},
        {5 * page, page, false},  {0, 0, false},
        {1, 10, false},           {page, UINT64_MAX, false},
    };
    for (const Case& c : cases) {
        MappedView view = mapping.MapView(c.offset, c.length, ViewAccess::Read);
        EXPECT_EQ(view.IsMapped(), c.mapped) << c.offset << " + " << c.length;
        if (view.IsMapped()) {
            EXPECT_EQ(view.Offset(), c.offset);
            EXPECT_EQ(view.Size(), c.length);
        }
    }
    // A mapping that was never created refuses views instead of passing an invalid handle on as a
    // success.
    EXPECT_FALSE(FileMapping().MapView(0, 1, ViewAccess::Read).IsMapped());
}

TEST_F(FileMappingTest, GranularityCanBeSetForTests) {
#ifdef _WIN32
    // Windows' own granularity is dwAllocationGranularity: 65,536 here, so
    // a view at a page offset is refused by the system as well.
    EXPECT_EQ(vlm::AllocationGranularity(), 65536u);
    TempFile file = TempFile::Create();
    FileMapping mapping = FileMapping::Create(file, 3 * 65536);
    EXPECT_TRUE(mapping.MapView(65536, 65536, ViewAccess::Read).IsMapped());
    EXPECT_FALSE(mapping.MapView(4096, 4096, ViewAccess::Read).IsMapped());
    // Lowering the value does not loosen the system's own rule, so the view stays refused.
    vlm::detail::SetAllocationGranularity(4096);
    EXPECT_FALSE(mapping.MapView(4096, 4096, ViewAccess::Read).IsMapped());
    // Zero brings back the system's value; without it the setting would still hold for whatever
    // runs next in the process.
    vlm::detail::SetAllocationGranularity(0);
#else
    EXPECT_EQ(vlm::AllocationGranularity() % 4096, 0u);
    // Raising the value makes a POSIX system refuse what Windows would: offset 4096 is no multiple
    // of 65,536.
    vlm::detail::SetAllocationGranularity(65536);
    EXPECT_EQ(vlm::AllocationGranularity(), 65536u);
    TempFile file = TempFile::Create();
    FileMapping mapping = FileMapping::Create(file, 3 * 65536);
    EXPECT_TRUE(mapping.MapView(65536, 65536, ViewAccess::Read).IsMapped());
    EXPECT_FALSE(mapping.MapView(4096, 4096, ViewAccess::Read).IsMapped());
    vlm::detail::SetAllocationGranularity(0);
    // The mapping that refused this view a moment ago now grants it, so the granularity is looked
    // up at each MapView and not fixed when the mapping is made.
    EXPECT_TRUE(mapping.MapView(4096, 4096, ViewAccess::Read).IsMapped());
#endif
}

TEST_F(FileMappingTest, SeveralViewsShareTheBytesAndOutliveTheirMapping) {
    const uint64_t page = vlm::AllocationGranularity();
    TempFile file = TempFile::Create();
    FileMapping mapping = FileMapping::Create(file, 2 * page);
    MappedView writer = mapping.MapView(0, 2 * page, ViewAccess::Write);
    // Starts at the second page, so its first byte is the byte at writer.Data() + page, seen
    // through another address.
    MappedView reader = mapping.MapView(page, page, ViewAccess::Read);
    ASSERT_TRUE(writer.IsMapped());
    ASSERT_TRUE(reader.IsMapped());
    // Both are closed before the bytes are touched: a view keeps the memory alive by itself and
    // needs neither object afterwards.
    mapping.Close();
    file.Close();
    std::memset(writer.Data() + page, 0x5A, 16);
    EXPECT_EQ(reader.Data()[0], 0x5A);
    EXPECT_EQ(reader.Data()[15], 0x5A);
    // The write covered indexes 0 to 15; the next byte still has the zero of a fresh mapping.
    EXPECT_EQ(reader.Data()[16], 0x00);
    EXPECT_TRUE(writer.Unmap());
    EXPECT_FALSE(writer.IsMapped());
    EXPECT_TRUE(writer.Unmap());  // nothing left to unmap
}

TEST_F(FileMappingTest, InjectedViewAndUnmapFailures) {
    const uint64_t page = vlm::AllocationGranularity();
    TempFile file = TempFile::Create();
    FileMapping mapping = FileMapping::Create(file, page);
    vlm::detail::FailFileMappingOp(FileMappingOp::MapView, 1);
    // The failed view uses up the fault and leaves the mapping intact, so the same request
    // succeeds below.
    EXPECT_FALSE(mapping.MapView(0, page, ViewAccess::Read).IsMapped());
    MappedView view = mapping.MapView(0, page, ViewAccess::Read);
    ASSERT_TRUE(view.IsMapped());
    vlm::detail::FailFileMappingOp(FileMappingOp::UnmapView, 1);
    EXPECT_FALSE(view.Unmap());
    // A failed unmap is reported once, by the return value, and the view gives up its address all
    // the same. A caller cannot try again through this object.
    EXPECT_FALSE(view.IsMapped());
}

TEST_F(FileMappingTest, ObserverSeesEveryMappedView) {
    const uint64_t page = vlm::AllocationGranularity();
    TempFile file = TempFile::Create();
    FileMapping mapping = FileMapping::Create(file, 2 * page);
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    // The observer refers to the local vector, so it has to be taken out again before the test
    // ends; otherwise a later view would write to a vector that no longer exists.
    vlm::detail::SetViewObserver(
        [&](uint64_t offset, uint64_t length, ViewAccess) { seen.emplace_back(offset, length); });
    mapping.MapView(page, 10, ViewAccess::Read);
    mapping.MapView(0, 3 * page, ViewAccess::Read);  // refused: not seen
    vlm::detail::SetViewObserver({});
    mapping.MapView(0, 10, ViewAccess::Read);
    // One entry only: the refused view and the one after the observer's removal are absent. The
    // length is the 10 bytes asked for, not a whole page.
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{page, 10}}));
}

TEST_F(FileMappingTest, MovesTransferOwnership) {
    TempFile file = TempFile::Create();
    TempFile moved = std::move(file);
    EXPECT_FALSE(file.IsOpen());  // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_TRUE(moved.IsOpen());
    // Mapping through the new owner shows that the open file itself moved, not just its state.
    FileMapping mapping = FileMapping::Create(moved, 4096);
    FileMapping otherMapping;
    // Assignment to an existing object is a separate path from the move construction used for the
    // file and the view. In each case the source must report that it holds nothing, so that one
    // object alone releases the resource.
    otherMapping = std::move(mapping);
    EXPECT_FALSE(mapping.IsValid());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(otherMapping.IsValid());
    MappedView view = otherMapping.MapView(0, 4096, ViewAccess::Write);
    MappedView otherView = std::move(view);
    EXPECT_FALSE(view.IsMapped());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(otherView.IsMapped());
}

}  // namespace
