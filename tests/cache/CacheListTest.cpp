// The registry seen through its functions: reference counts, exact names,
// registrations that wait for a loading one, failed registrations, requests
// that take turns on an image, sizes, GetBmp and releasing resources.
#include "cache/CacheList.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "bitmap/GdiplusBitmap.h"
#include "bitmap/PixelFormat.h"
#include "cache/ImageCache.h"
#include "cache/ProxyWorker.h"
#include "cache/ReleaseResources.h"
#include "cache/ServeBitmap.h"
#include "cache/WholeImageBitmap.h"
#include "platform/HostSettings.h"
#include "raster/Georeference.h"
#include "raster/RasterFixtures.h"
#include "support/TestSupport.h"
#include "VlmGDAL.h"

namespace vlm {
namespace {

using vlmtest::Wide;

// The tests register small generated images by name through DoInitBitmap and check what the
// registry holds after frees, failures, extractions and resource releases. SetUp writes one gray
// image and TearDown joins the worker, then expects an empty registry, so a test has to balance
// its successful registrations with frees. Where threads are involved, HeldOpen or an ImageRequest
// stops one request at a known point, and detail::RequestsOn tells when the others have queued
// behind it. That makes the order of events certain without sleeping.
class CacheListTest : public ::testing::Test {
protected:
    void SetUp() override {
        vlmtest::EnsureGdal();
        // Off by default here; the test that counts pyramid jobs sets it to 1 for itself.
        settings.Set(kUseTmpFilesForProxyImages, L"0");
        gray = dir.File("gray.tif");
        // The largest sample is 59 + 39 = 98, so the modulo does not wrap at this size. A fatal
        // failure here makes the framework skip the test body.
        ASSERT_TRUE(vlmtest::WriteGTiff(gray, 60, 40, GDT_Byte, {GCI_GrayIndex},
                                        [](int, int x, int y) { return (x + y) % 256; }));
    }
    void TearDown() override {
        // Joined before counting, so that no worker thread is still running when the registry is
        // inspected.
        JoinWorker();
        EXPECT_EQ(detail::RegisteredCount(), 0u) << "a test left an image registered";
    }

    // Members go after TearDown and in reverse order, so the directory is destroyed last, with the
    // worker already joined.
    vlmtest::TempDir dir;
    vlmtest::ScopedSettings settings;
    std::string gray;
};

TEST_F(CacheListTest, ReferenceCountsShareOneEntry) {
    const std::wstring name = Wide(gray);
    ImageCache* first = DoInitBitmap(name.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(DoInitBitmap(name.c_str()), first);
    // The count runs 2, 1, 0 over this test: at 1 the name still finds the same entry, at 0 it
    // finds nothing.
    EXPECT_EQ(first->refCount, 2u);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
    EXPECT_EQ(FindEntry(name.c_str()), first);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
    EXPECT_EQ(FindEntry(name.c_str()), nullptr);
    // One free too many reports false; it does not count below zero.
    EXPECT_FALSE(FreeBitmap(name.c_str()));
}

TEST_F(CacheListTest, NamesAreExactAndCaseSensitive) {
    // On a file system that ignores case this overwrites gray.tif with the 10 x 10 image. The test
    // still holds, because it compares registered names and not file contents.
    const std::string upper = dir.File("GRAY.tif");
    ASSERT_TRUE(vlmtest::WriteGTiff(upper, 10, 10, GDT_Byte, {GCI_GrayIndex}, nullptr));
    ImageCache* lower = DoInitBitmap(Wide(gray).c_str());
    ImageCache* other = DoInitBitmap(Wide(upper).c_str());
    ASSERT_NE(lower, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(lower, other);
    EXPECT_EQ(detail::RegisteredCount(), 2u);
    EXPECT_TRUE(FreeBitmap(Wide(gray).c_str()));
    EXPECT_TRUE(FreeBitmap(Wide(upper).c_str()));
}

TEST_F(CacheListTest, MissingFileLeavesRegistryUnchanged) {
    EXPECT_EQ(DoInitBitmap(Wide(dir.File("missing.tif")).c_str()), nullptr);
    EXPECT_EQ(detail::RegisteredCount(), 0u);
    // Starts at 7 so that the zeros below prove the call wrote both values, and did not just leave
    // them alone.
    float size[2] = {7.0f, 7.0f};
    GetImageSize(Wide(dir.File("missing.tif")).c_str(), size);
    EXPECT_EQ(size[0], 0.0f);
    EXPECT_EQ(size[1], 0.0f);
    // An unknown name has to be tolerated here; the call returns nothing to check.
    ReleaseResources(L"never registered", true);
    EXPECT_FALSE(FreeBitmap(L"never registered"));
}

// Holds the recording driver's opens at a known point: the first open waits
// there until released and then answers `firstAnswer`; later opens answer
// from `laterAnswers` in turn (true once those are used up).
class HeldOpen {
public:
    // The gate captures this object's address, so the object must stay in place until its
    // destructor removes the gate. With laterAnswers {false}, the second open fails and the third
    // succeeds.
    explicit HeldOpen(bool firstAnswer, std::vector<bool> laterAnswers = {})
        : firstAnswer_(firstAnswer), later_(std::move(laterAnswers)) {
        vlmtest::ScopedRecordingDriver::SetOpenGate([this](const std::string&) {
            // The exchange yields true to one caller only, so exactly one open is held even if two
            // arrive together.
            if (!first_.exchange(false)) {
                // vector<bool> hands out a proxy object; the cast makes this return a plain bool
                // like the lambda's other returns.
                if (next_ < later_.size()) return static_cast<bool>(later_[next_++]);
                return true;
            }
            point_.Hold();
            return firstAnswer_;
        });
    }
    ~HeldOpen() {
        // Releasing comes first, so that a thread still held in the gate can leave it before the
        // gate is taken away.
        Release();
        vlmtest::ScopedRecordingDriver::SetOpenGate(nullptr);
    }
    void WaitUntilHeld() { point_.WaitUntilHeld(); }
    void Release() { point_.Release(); }

private:
    vlmtest::HoldPoint point_;
    std::atomic<bool> first_{true};
    bool firstAnswer_;
    std::vector<bool> later_;
    size_t next_ = 0;  // opens after the first run one at a time
};

// A second registration of a name whose first one is still loading waits
// for that load and returns the entry with its information in place.
TEST_F(CacheListTest, ASecondRegistrationWaitsForTheLoadingOne) {
    // Declared before the HeldOpen, and so destroyed after it: the gate is removed while the
    // recording driver still exists.
    vlmtest::ScopedRecordingDriver recording;
    const std::string path = dir.File("late.vlmrec");
    vlmtest::WriteRecordingFile(path, vlmtest::Bands({GCI_GrayIndex}));
    const std::wstring name = Wide(path);
    HeldOpen held(true);
    ImageCache* first = nullptr;
    std::thread registering([&] { first = DoInitBitmap(name.c_str()); });
    // The second thread starts only once the first is inside its open, so the scheduler cannot
    // swap their roles.
    held.WaitUntilHeld();
    ImageCache* second = nullptr;
    uint32_t widthSeen = 0;
    std::thread again([&] {
        second = DoInitBitmap(name.c_str());
        // Read on the registering thread as soon as the call returns. Reading it after the joins
        // would show 8 even if the entry had come back unloaded.
        if (second != nullptr) widthSeen = second->width;
    });
    // Both registrations now hold or wait for the image's turn.
    while (detail::RequestsOn(name.c_str()) < 2) std::this_thread::yield();
    // Releasing before both requests are counted could let the first load finish early, and the
    // test would then pass without any waiting.
    held.Release();
    registering.join();
    again.join();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, first);
    EXPECT_EQ(widthSeen, 8u) << "the entry came back only once loaded";
    EXPECT_EQ(first->refCount, 2u);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
    EXPECT_TRUE(FreeBitmap(name.c_str()));
    EXPECT_FALSE(FreeBitmap(name.c_str()));
}

// ... and shares a failed load's outcome: null, with no reference kept.
TEST_F(CacheListTest, ASecondRegistrationSharesTheFailureOfTheLoadingOne) {
    vlmtest::ScopedRecordingDriver recording;
    const std::string path = dir.File("late.vlmrec");
    vlmtest::WriteRecordingFile(path, vlmtest::Bands({GCI_GrayIndex}));
    const std::wstring name = Wide(path);
    // Only the first open is refused; later ones succeed by default. A second registration that
    // tried the file itself would therefore get an entry, so its null shows that it took over the
    // first one's outcome.
    HeldOpen held(false);
    // A non-null start value, never dereferenced, lets the null checks prove that both threads
    // stored a result.
    ImageCache* first = reinterpret_cast<ImageCache*>(1);
    ImageCache* second = reinterpret_cast<ImageCache*>(1);
    std::thread registering([&] { first = DoInitBitmap(name.c_str()); });
    held.WaitUntilHeld();
    std::thread again([&] { second = DoInitBitmap(name.c_str()); });
    while (detail::RequestsOn(name.c_str()) < 2) std::this_thread::yield();
    held.Release();
    registering.join();
    again.join();
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(detail::RegisteredCount(), 0u);
    EXPECT_FALSE(FreeBitmap(name.c_str()));
    // The file opens again: a new registration loads it afresh.
    ImageCache* third = DoInitBitmap(name.c_str());
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->refCount, 1u);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

// The probe opens the file but the entry's own open fails: nothing stays
// registered.
TEST_F(CacheListTest, AFailedOpenOfTheEntryDropsItsReference) {
    vlmtest::ScopedRecordingDriver recording;
    const std::string path = dir.File("once.vlmrec");
    vlmtest::WriteRecordingFile(path, vlmtest::Bands({GCI_GrayIndex}));
    const std::wstring name = Wide(path);
    // The first open is the probe and answers true; the second is the entry's own and answers
    // false.
    HeldOpen held(true, {false});
    // Released in advance because the registration runs on this same thread: if its first open
    // were held, nobody would be left to release it.
    held.Release();
    EXPECT_EQ(DoInitBitmap(name.c_str()), nullptr);
    EXPECT_EQ(detail::RegisteredCount(), 0u);
    EXPECT_FALSE(FreeBitmap(name.c_str()));
}

// An entry whose dataset is opened by its first extraction gets its pyramid
// job as a registration would.
TEST_F(CacheListTest, ADatasetOpenedOnFirstExtractionStartsTheWorker) {
    settings.Set(kUseTmpFilesForProxyImages, L"1");
    std::atomic<int> jobs{0};
    detail::SetProxyJobHooks({[&](ImageCache&) { ++jobs; }, nullptr});
    const std::wstring name = Wide(gray);
    ImageCache* entry = DoInitBitmap(name.c_str());
    ASSERT_NE(entry, nullptr);
    // Lets the registration's job finish and be counted before the entry's dataset is closed under
    // it.
    JoinWorker();
    // The state of a registration that could not open its dataset.
    entry->CloseEntry();
    const float seen[2] = {60.0f, 40.0f};
    float size[2];
    bool twoColour, trailing;
    PixelBufferInfo* info = nullptr;
    EXPECT_NE(GetFullBitmap(name.c_str(), seen, size, &twoColour, &info, &trailing), nullptr);
    JoinWorker();
    // The hook refers to the local counter, so it is removed before the test ends, and only after
    // the worker that may call it has been joined.
    detail::SetProxyJobHooks({});
    // One job from the registration and one from the extraction that reopened the dataset.
    EXPECT_EQ(jobs.load(), 2);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

// A request holds its image's turn: another request on that image (an
// extraction, a free) waits for it, while requests on other images go on.
TEST_F(CacheListTest, RequestsOnOneImageTakeTurns) {
    const std::string other = dir.File("other.tif");
    ASSERT_TRUE(vlmtest::WriteGTiff(other, 20, 10, GDT_Byte, {GCI_GrayIndex}, nullptr));
    const std::wstring name = Wide(gray);
    const std::wstring otherName = Wide(other);
    // Two references: the free leaves the image to the extraction, whichever
    // of the two waiting requests goes first.
    ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    ASSERT_NE(DoInitBitmap(otherName.c_str()), nullptr);
    const float seen[2] = {60.0f, 40.0f};
    std::atomic<bool> extracted{false}, freed{false};
    std::thread extracting, freeing;
    {
        // Holds the turn from here to the end of the block. Together with the two threads below
        // that makes the three requests the loop waits for.
        ImageRequest held(name.c_str());
        ASSERT_NE(held.Entry(), nullptr);
        extracting = std::thread([&] {
            float size[2];
            bool twoColour, trailing;
            PixelBufferInfo* info = nullptr;
            EXPECT_NE(::GetFullBitmap(name.c_str(), nullptr, false, seen, size, &twoColour,
                                      &info, &trailing),
                      nullptr);
            extracted = true;
        });
        freeing = std::thread([&] {
            EXPECT_TRUE(::FreeBitmap(name.c_str()));
            freed = true;
        });
        while (detail::RequestsOn(name.c_str()) < 3) std::this_thread::yield();
        EXPECT_FALSE(extracted.load());
        EXPECT_FALSE(freed.load());
        // Another image is served meanwhile.
        float size[2];
        bool twoColour, trailing;
        PixelBufferInfo* info = nullptr;
        // Made while this thread still holds the first image's turn. If turns were shared by the
        // whole registry, this call would never return.
        EXPECT_NE(::GetFullBitmap(otherName.c_str(), nullptr, false, seen, size, &twoColour,
                                  &info, &trailing),
                  nullptr);
        EXPECT_TRUE(::FreeBitmap(otherName.c_str()));
    }
    // Joined outside the block, since both threads need the turn that ends with it; joining inside
    // would wait forever.
    extracting.join();
    freeing.join();
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

TEST_F(CacheListTest, ImageSizeOfRegisteredImage) {
    const std::string big = dir.File("big.tif");
    ASSERT_TRUE(vlmtest::WriteGTiff(big, 6000, 4000, GDT_Byte, {GCI_GrayIndex}, nullptr, true));
    ASSERT_NE(DoInitBitmap(Wide(big).c_str()), nullptr);
    float size[2] = {};
    GetImageSize(Wide(big).c_str(), size);
    EXPECT_EQ(size[0], 6000.0f);
    EXPECT_EQ(size[1], 4000.0f);
    EXPECT_TRUE(FreeBitmap(Wide(big).c_str()));
}

TEST_F(CacheListTest, GetBmpDescribesTheImageWithoutRegistering) {
    struct Case {
        GDALColorInterp interpretation;
        uint32_t format;
        int32_t stride;  // 1001 pixels wide
    };
    // Rows are padded to a multiple of 4 bytes: 1001 x 2 = 2002 becomes 2004, and 1001 x 3 = 3003
    // becomes 3004. The odd width makes padding necessary in both formats.
    const Case cases[] = {{GCI_GrayIndex, PixelFormat16bppGrayScale, 2004},
                          {GCI_RedBand, PixelFormat24bppRGB, 3004}};
    for (const Case& c : cases) {
        const std::string path = dir.File("wide" + std::to_string(c.format) + ".tif");
        ASSERT_TRUE(vlmtest::WriteGTiff(path, 1001, 3, GDT_Byte, {c.interpretation}, nullptr, true));
        bool flag = false;
        Gdiplus::Bitmap* bitmap = GetBmp(Wide(path).c_str(), &flag);
        ASSERT_NE(bitmap, nullptr);
        EXPECT_TRUE(flag);
        PixelBufferInfo native{};
        ASSERT_TRUE(DescribeBitmapObject(bitmap, &native));
        EXPECT_EQ(native.width, 1001u);
        EXPECT_EQ(native.height, 3u);
        EXPECT_EQ(native.stride, c.stride);
        EXPECT_EQ(native.pixelFormat, c.format);
        // The caller owns what GetBmp returns, unlike the bitmaps of GetFullBitmap, which these
        // tests do not delete.
        delete bitmap;
    }
    EXPECT_EQ(detail::RegisteredCount(), 0u);
    // Starts true so that the check below shows the failure clearing it.
    bool flag = true;
    EXPECT_EQ(GetBmp(Wide(dir.File("missing.tif")).c_str(), &flag), nullptr);
    EXPECT_FALSE(flag);
}

TEST_F(CacheListTest, GetBmpLeavesARegisteredEntryAlone) {
    const std::wstring name = Wide(gray);
    ImageCache* entry = DoInitBitmap(name.c_str());
    ASSERT_NE(entry, nullptr);
    bool flag = false;
    // Deleting null is harmless, so a failed call would show up in the flag and not as a crash.
    delete GetBmp(name.c_str(), &flag);
    EXPECT_TRUE(flag);
    EXPECT_EQ(entry->refCount, 1u);
    EXPECT_EQ(FindEntry(name.c_str()), entry);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

TEST_F(CacheListTest, GetBmpFailsWhenTheObjectCannotBeAllocated) {
    detail::SetGdipAllocFailAfter(0);
    bool flag = true;
    Gdiplus::Bitmap* bitmap = GetBmp(Wide(gray).c_str(), &flag);
    // Switched off here because this fixture's TearDown does not do it, and the setting would
    // carry over into later tests.
    detail::SetGdipAllocFailAfter(-1);
    EXPECT_EQ(bitmap, nullptr);
    EXPECT_FALSE(flag);
}

TEST_F(CacheListTest, ReleaseResourcesEmptiesSlotsOnlyWhenAsked) {
    const std::wstring name = Wide(gray);
    ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    const float seen[2] = {60.0f, 40.0f};
    float size[2];
    bool twoColour;
    bool trailing;
    PixelBufferInfo* info = nullptr;
    Gdiplus::Bitmap* first = GetFullBitmap(name.c_str(), seen, size, &twoColour, &info, &trailing);
    ASSERT_NE(first, nullptr);
    ReleaseResources(name.c_str(), false);
    EXPECT_EQ(GetFullBitmap(name.c_str(), seen, size, &twoColour, &info, &trailing), first);
    ReleaseResources(name.c_str(), true);
    for (const BitmapSlot& slot : FindEntry(name.c_str())->slots) EXPECT_EQ(slot.bitmap, nullptr);
    // Compared with null and not with the earlier pointer, because a new bitmap may be given the
    // same address.
    EXPECT_NE(GetFullBitmap(name.c_str(), seen, size, &twoColour, &info, &trailing), nullptr);
    ReleaseResources(name.c_str(), true);
    // The repeated call finds the slots already empty.
    ReleaseResources(name.c_str(), true);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

TEST_F(CacheListTest, GeoreferencingOfACachedFileLeavesTheEntryAlone) {
    const std::string geo = dir.File("geo.tif");
    ASSERT_TRUE(vlmtest::WriteGTiff(geo, 20, 20, GDT_Byte, {GCI_GrayIndex}, nullptr));
    {
        GDALDatasetH ds = GDALOpen(geo.c_str(), GA_Update);
        // GDAL's order is origin x, pixel width, rotation, origin y, rotation, pixel height; the
        // last is negative because rows run downwards.
        double transform[6] = {1000.0, 0.5, 0.0, 2000.0, 0.0, -0.5};
        GDALSetGeoTransform(ds, transform);
        // Closing writes the transform to the file, so it has to happen before the image is
        // registered.
        GDALClose(ds);
    }
    const std::wstring name = Wide(geo);
    ImageCache* entry = DoInitBitmap(name.c_str());
    ASSERT_NE(entry, nullptr);
    GDALDataset* dataset = entry->Dataset();
    double a, b, c, d, e, f;
    EXPECT_TRUE(IsGetPosAvailable(name.c_str()));
    EXPECT_TRUE(GetPos(name.c_str(), &a, &b, &c, &d, &e, &f));
    EXPECT_EQ(a, 0.5);
    EXPECT_EQ(d, -0.5);
    // The position is the outer corner of the first pixel, as GDAL stores it; its centre would be
    // 1000.25 and 1999.75.
    EXPECT_EQ(e, 1000.0);
    EXPECT_EQ(f, 2000.0);
    // The same dataset pointer and an unchanged count show that the queries neither reopened the
    // entry nor kept a reference.
    EXPECT_EQ(entry->Dataset(), dataset);
    EXPECT_EQ(entry->refCount, 1u);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

}  // namespace
}  // namespace vlm
