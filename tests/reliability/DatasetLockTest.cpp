// The dataset of an image is read by the host's thread and by the background
// worker: every call into it, not only the read of the pixels, must happen
// with the entry's dataset lock held, since GDAL's drivers load some of a
// band's properties lazily on first use (GeoTIFF its side-car metadata on the
// first question about a colour interpretation) and two threads doing that
// at once corrupt the dataset.
#include <gtest/gtest.h>

#include <gdal_priv.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "bitmap/BitmapSlot.h"
#include "extract/PackBand.h"
#include "extract/ReadRegionDirect.h"
#include "platform/Lock.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

// Records the dataset calls made while `lock` was free. Whether the calling
// thread holds the (re-entrant) lock is told by a second thread: its
// try_lock fails exactly when some other thread holds it.
class LockWatch {
public:
    explicit LockWatch(RecursiveLock& lock) : lock_(lock) {}

    void Check(const char* call) {
        bool free = false;
        std::thread probe([&] {
            if (lock_.try_lock()) {
                free = true;
                lock_.unlock();
            }
        });
        probe.join();
        if (free) {
            std::lock_guard<std::mutex> guard(mutex_);
            unlocked_.insert(call);
        }
    }

    std::set<std::string> Unlocked() {
        std::lock_guard<std::mutex> guard(mutex_);
        return unlocked_;
    }

private:
    RecursiveLock& lock_;
    std::mutex mutex_;
    std::set<std::string> unlocked_;
};

class WatchedBand final : public GDALRasterBand {
public:
    WatchedBand(GDALDataset* dataset, int index, GDALColorInterp interp, GDALDataType type,
                bool palette, LockWatch& watch)
        : interp_(interp), palette_(palette), watch_(watch) {
        poDS = dataset;
        nBand = index;
        eDataType = type;
        nRasterXSize = dataset->GetRasterXSize();
        nRasterYSize = dataset->GetRasterYSize();
        nBlockXSize = nRasterXSize;
        nBlockYSize = 1;
        for (int i = 0; i < 4; ++i) {
            const GDALColorEntry entry{static_cast<short>(60 * i), static_cast<short>(i),
                                       static_cast<short>(255 - i), 255};
            table_.SetColorEntry(i, &entry);
        }
    }

    GDALColorInterp GetColorInterpretation() override {
        watch_.Check("GetColorInterpretation");
        return interp_;
    }
    GDALColorTable* GetColorTable() override {
        watch_.Check("GetColorTable");
        return palette_ ? &table_ : nullptr;
    }

protected:
    CPLErr IReadBlock(int, int row, void* data) override {
        watch_.Check("IReadBlock");
        const int bytes = GDALGetDataTypeSizeBytes(eDataType);
        auto* out = static_cast<uint8_t*>(data);
        for (int x = 0; x < nBlockXSize; ++x) {
            const int value = (x + row + nBand) % 4;
            for (int b = 0; b < bytes; ++b) out[x * bytes + b] = b == 0 ? static_cast<uint8_t>(value) : 0;
        }
        return CE_None;
    }

private:
    GDALColorInterp interp_;
    bool palette_;
    GDALColorTable table_;
    LockWatch& watch_;
};

class WatchedDataset final : public GDALDataset {
public:
    WatchedDataset(int width, int height, const std::vector<GDALColorInterp>& interps,
                   GDALDataType type, LockWatch& watch) {
        nRasterXSize = width;
        nRasterYSize = height;
        for (size_t i = 0; i < interps.size(); ++i) {
            const int index = static_cast<int>(i) + 1;
            SetBand(index, new WatchedBand(this, index, interps[i], type,
                                           interps[i] == GCI_PaletteIndex, watch));
        }
    }
};

struct Layout {
    const char* what;
    std::vector<GDALColorInterp> bands;
    GDALDataType type;
    uint32_t pixelFormat;
};

TEST(DatasetLock, EveryCallIntoTheDatasetHoldsTheLock) {
    vlmtest::EnsureGdal();
    const Layout layouts[] = {
        {"8-bit RGB, read straight into the pixels", {GCI_RedBand, GCI_GreenBand, GCI_BlueBand},
         GDT_Byte, PixelFormat24bppRGB},
        {"16-bit RGBA through samples",
         {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand}, GDT_UInt16,
         PixelFormat32bppARGB},
        {"palette into ARGB", {GCI_PaletteIndex}, GDT_Byte, PixelFormat32bppARGB},
        {"palette into gray", {GCI_PaletteIndex}, GDT_Byte, PixelFormat16bppGrayScale},
        {"gray", {GCI_GrayIndex}, GDT_Byte, PixelFormat16bppGrayScale},
        {"undefined bands by position", {GCI_Undefined, GCI_Undefined, GCI_Undefined}, GDT_Byte,
         PixelFormat24bppRGB},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        RecursiveLock datasetLock;
        LockWatch watch(datasetLock);
        WatchedDataset dataset(9, 5, layout.bands, layout.type, watch);
        BitmapSlot slot;
        ASSERT_TRUE(ReadRegionDirect(slot, &dataset, datasetLock, 0, 0, 9, 5, 9, 5,
                                     layout.pixelFormat, nullptr));
        EXPECT_EQ(watch.Unlocked(), std::set<std::string>{}) << "calls made without the lock";
        // The bands were read at all: some byte of the first row is not zero.
        bool written = false;
        for (int i = 0; i < slot.info.stride; ++i) written |= slot.info.scan0[i] != 0;
        EXPECT_TRUE(written);
    }
}

}  // namespace
}  // namespace vlm
