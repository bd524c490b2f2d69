// A fill's reads of a VRT mosaic from its sources' files give the bytes of
// GDAL's read of the VRT: overlapping sources, windows inside their files, a
// gap no source covers, RGB and RGBA; mosaics this reader does not know are
// left to the VRT, and a source that stops opening falls back to it.
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "extract/MosaicRead.h"
#include "extract/ReadRegionDirect.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

const std::vector<GDALColorInterp> kRgb = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand};
const std::vector<GDALColorInterp> kRgba = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand,
                                            GCI_AlphaBand};

// Samples that differ from file to file, band to band and pixel to pixel.
bool WriteSource(const std::string& path, int width, int height, int salt,
                 const std::vector<GDALColorInterp>& bands) {
    return vlmtest::WriteGTiff(path, width, height, GDT_Byte, bands, [salt](int b, int x, int y) {
        return (x * (3 + salt) + y * (5 + b) + salt * 41 + b * 17) % 256;
    });
}

struct Source {
    const char* file;
    int srcX, srcY, dstX, dstY, w, h;
    bool reversed = false;  // the mosaic's band b from the file's last but b - 1
};

// A VRT of `sources` in order; `bandExtra` goes into every band, and
// `sourceExtra` into every source; `scaled` draws each source twice as wide.
std::string MosaicXml(int width, int height, size_t bands, const std::vector<Source>& sources,
                      const std::string& bandExtra = "", const std::string& sourceExtra = "",
                      bool scaled = false) {
    static const char* const kInterp[] = {"Red", "Green", "Blue", "Alpha"};
    std::string xml = "<VRTDataset rasterXSize=\"" + std::to_string(width) + "\" rasterYSize=\"" +
                      std::to_string(height) + "\">";
    for (size_t b = 1; b <= bands; ++b) {
        xml += "<VRTRasterBand dataType=\"Byte\" band=\"" + std::to_string(b) +
               "\"><ColorInterp>" + kInterp[b - 1] + "</ColorInterp>" + bandExtra;
        for (const Source& s : sources) {
            const auto rect = [](const char* tag, int x, int y, int w, int h) {
                return std::string("<") + tag + " xOff=\"" + std::to_string(x) + "\" yOff=\"" +
                       std::to_string(y) + "\" xSize=\"" + std::to_string(w) + "\" ySize=\"" +
                       std::to_string(h) + "\"/>";
            };
            xml += std::string("<SimpleSource><SourceFilename relativeToVRT=\"1\">") + s.file +
                   "</SourceFilename><SourceBand>" +
                   std::to_string(s.reversed ? bands + 1 - b : b) + "</SourceBand>" +
                   rect("SrcRect", s.srcX, s.srcY, s.w, s.h) +
                   rect("DstRect", s.dstX, s.dstY, scaled ? 2 * s.w : s.w, s.h) +
                   sourceExtra + "</SimpleSource>";
        }
        xml += "</VRTRasterBand>";
    }
    return xml + "</VRTDataset>";
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

class MosaicRead : public ::testing::Test {
protected:
    void SetUp() override { vlmtest::EnsureGdal(); }

    GDALDataset* Open(const std::string& name) {
        return GDALDataset::Open(dir.File(name).c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
    }

    vlmtest::TempDir dir;
};

// 400 x 300: a file at the top left, one beside it with its bands in reverse
// order, a third over both (drawn last, so on top) from a window inside its
// file, and a gap at the bottom right that none covers.
const std::vector<Source> kSources = {
    {"a.tif", 0, 0, 0, 0, 250, 200},
    {"b.tif", 0, 0, 250, 0, 150, 180, true},
    {"c.tif", 30, 20, 180, 120, 120, 100},
};

TEST_F(MosaicRead, ReadsFromTheSourcesGiveTheVrtsBytes) {
    const struct {
        const char* name;
        const std::vector<GDALColorInterp>& bands;
        uint32_t pixelFormat;
    } layouts[] = {
        {"RGB", kRgb, PixelFormat24bppRGB},
        {"RGBA", kRgba, PixelFormat32bppARGB},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // A tiled file (read through GDAL) and two uncompressed ones in
        // strips (read from the files).
        ASSERT_TRUE(WriteSource(dir.File("a.tif"), 250, 200, 1, layout.bands));
        ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(dir.File("b.tif"), 150, 180, GDT_Byte,
                                                   layout.bands, {}));
        ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(dir.File("c.tif"), 200, 160, GDT_Byte,
                                                   layout.bands, {}));
        WriteText(dir.File("mosaic.vrt"), MosaicXml(400, 300, layout.bands.size(), kSources));
        GDALDataset* vrt = Open("mosaic.vrt");
        ASSERT_NE(vrt, nullptr);
        RecursiveLock lock;
        const auto mosaic = DescribeFillMosaic(vrt, lock, layout.pixelFormat, nullptr);
        ASSERT_NE(mosaic, nullptr);
        EXPECT_EQ(mosaic->layout.sources.size(), 3u);
        {
            // The fill's order of work follows the first source's blocks.
            GDALDataset* first = Open("a.tif");
            ASSERT_NE(first, nullptr);
            int columns = 0, rows = 0;
            first->GetRasterBand(1)->GetBlockSize(&columns, &rows);
            EXPECT_EQ(mosaic->sourceBlockRows, static_cast<uint32_t>(rows));
            GDALClose(first);
        }
        const RegionReader fromSources = FillRegionReader(vrt, lock, nullptr, mosaic);
        const RegionReader throughVrt = DatasetRegionReader(vrt, lock, nullptr);
        // The whole mosaic, rows across the overlap and the gap, the gap alone.
        const struct {
            uint32_t x, y, w, h;
        } windows[] = {{0, 0, 400, 300}, {7, 110, 393, 77}, {310, 250, 90, 50}};
        for (const auto& w : windows) {
            SCOPED_TRACE(std::to_string(w.x) + ", " + std::to_string(w.y));
            const size_t bytes = RowStride(layout.pixelFormat, w.w) * w.h;
            std::vector<uint8_t> ours(bytes, 0x5A), expected(bytes, 0xA5);
            ASSERT_TRUE(fromSources(w.x, w.y, w.w, w.h, w.w, w.h, layout.pixelFormat, ours.data()));
            ASSERT_TRUE(
                throughVrt(w.x, w.y, w.w, w.h, w.w, w.h, layout.pixelFormat, expected.data()));
            EXPECT_TRUE(ours == expected);
        }
        GDALClose(vrt);
    }
}

TEST_F(MosaicRead, OtherMosaicsAreReadThroughTheVrt) {
    ASSERT_TRUE(WriteSource(dir.File("a.tif"), 250, 200, 1, kRgb));
    ASSERT_TRUE(WriteSource(dir.File("b.tif"), 150, 180, 2, kRgb));
    ASSERT_TRUE(WriteSource(dir.File("c.tif"), 200, 160, 3, kRgb));
    const struct {
        const char* name;
        std::string xml;
    } cases[] = {
        {"nodata", MosaicXml(400, 300, 3, kSources, "<NoDataValue>7</NoDataValue>")},
        {"scaled sources", MosaicXml(400, 300, 3, kSources, "", "", true)},
        {"open options",
         MosaicXml(400, 300, 3, kSources, "",
                   "<OpenOptions><OOI key=\"NUM_THREADS\">1</OOI></OpenOptions>")},
        {"a mask band as source",
         [] {
             std::string xml = MosaicXml(400, 300, 3, kSources);
             const size_t at = xml.find("<SourceBand>1</SourceBand>");
             return xml.replace(at, 26, "<SourceBand>mask,1</SourceBand>");
         }()},
        {"bands of different sources",
         [] {
             std::string xml = MosaicXml(400, 300, 3, kSources);
             const size_t at = xml.rfind("c.tif");
             return xml.replace(at, 5, "a.tif");
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteText(dir.File("other.vrt"), c.xml);
        GDALDataset* vrt = Open("other.vrt");
        ASSERT_NE(vrt, nullptr);
        RecursiveLock lock;
        EXPECT_EQ(DescribeFillMosaic(vrt, lock, PixelFormat24bppRGB, nullptr), nullptr);
        GDALClose(vrt);
    }
    // A GeoTIFF is no mosaic.
    GDALDataset* tiff = Open("a.tif");
    ASSERT_NE(tiff, nullptr);
    RecursiveLock lock;
    EXPECT_EQ(DescribeFillMosaic(tiff, lock, PixelFormat24bppRGB, nullptr), nullptr);
    GDALClose(tiff);
}

// A plain file's fill reads each block once: a read that ends on a block
// row's end leaves none of its blocks in GDAL's cache, one that ends inside a
// block row keeps them for the read that goes on from there.
TEST_F(MosaicRead, APlainFilesReadsDropTheirBlocksAtABlockRowsEnd) {
    ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(dir.File("tiled.tif"), 200, 150, GDT_Byte, kRgb,
                                               {"TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64",
                                                "COMPRESS=DEFLATE"}));
    const size_t stride = RowStride(PixelFormat24bppRGB, 200);
    std::vector<uint8_t> whole(stride * 150);
    {
        GDALDataset* other = Open("tiled.tif");
        ASSERT_NE(other, nullptr);
        RecursiveLock lock;
        ASSERT_TRUE(DatasetRegionReader(other, lock, nullptr)(0, 0, 200, 150, 200, 150,
                                                              PixelFormat24bppRGB, whole.data()));
        GDALClose(other);
    }
    GDALDataset* tiff = Open("tiled.tif");
    ASSERT_NE(tiff, nullptr);
    RecursiveLock lock;
    const RegionReader read = FillRegionReader(tiff, lock, nullptr, nullptr);
    const auto cached = [&](int band, int blockRow) {
        GDALRasterBlock* block = tiff->GetRasterBand(band)->TryGetLockedBlockRef(0, blockRow);
        if (block != nullptr) block->DropLock();
        return block != nullptr;
    };
    const struct {
        uint32_t first, end;
        bool kept;
    } reads[] = {{0, 64, false}, {64, 100, true}, {100, 128, false}, {128, 150, false}};
    for (const auto& r : reads) {
        SCOPED_TRACE(r.first);
        const uint32_t rows = r.end - r.first;
        std::vector<uint8_t> got(stride * rows);
        ASSERT_TRUE(read(0, r.first, 200, rows, 200, rows, PixelFormat24bppRGB, got.data()));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin() + stride * r.first));
        for (int band = 1; band <= 3; ++band)
            EXPECT_EQ(cached(band, static_cast<int>(r.first / 64)), r.kept) << "band " << band;
    }
    GDALClose(tiff);
}

// A source that no longer opens as described: the read is the VRT's.
TEST_F(MosaicRead, ASourceThatFailsIsReadThroughTheVrt) {
    ASSERT_TRUE(WriteSource(dir.File("a.tif"), 250, 200, 1, kRgb));
    ASSERT_TRUE(WriteSource(dir.File("b.tif"), 150, 180, 2, kRgb));
    ASSERT_TRUE(WriteSource(dir.File("c.tif"), 200, 160, 3, kRgb));
    WriteText(dir.File("mosaic.vrt"), MosaicXml(400, 300, 3, kSources));
    GDALDataset* vrt = Open("mosaic.vrt");
    ASSERT_NE(vrt, nullptr);
    RecursiveLock lock;
    const auto mosaic = DescribeFillMosaic(vrt, lock, PixelFormat24bppRGB, nullptr);
    ASSERT_NE(mosaic, nullptr);
    // Smaller than the window the mosaic takes from it.
    ASSERT_TRUE(WriteSource(dir.File("c.tif"), 100, 100, 3, kRgb));
    const RegionReader fromSources = FillRegionReader(vrt, lock, nullptr, mosaic);
    const RegionReader throughVrt = DatasetRegionReader(vrt, lock, nullptr);
    const size_t bytes = RowStride(PixelFormat24bppRGB, 400) * 300;
    std::vector<uint8_t> ours(bytes, 1), expected(bytes, 2);
    const bool ourResult = fromSources(0, 0, 400, 300, 400, 300, PixelFormat24bppRGB, ours.data());
    const bool vrtResult =
        throughVrt(0, 0, 400, 300, 400, 300, PixelFormat24bppRGB, expected.data());
    EXPECT_EQ(ourResult, vrtResult);
    EXPECT_TRUE(ours == expected);
    GDALClose(vrt);
}

// A file in strips cut short after the reader opened it: the read is the
// VRT's again.
TEST_F(MosaicRead, AStripFileCutShortIsReadThroughTheVrt) {
    ASSERT_TRUE(WriteSource(dir.File("a.tif"), 250, 200, 1, kRgb));
    ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(dir.File("b.tif"), 150, 180, GDT_Byte, kRgb, {}));
    ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(dir.File("c.tif"), 200, 160, GDT_Byte, kRgb, {}));
    WriteText(dir.File("mosaic.vrt"), MosaicXml(400, 300, 3, kSources));
    GDALDataset* vrt = Open("mosaic.vrt");
    ASSERT_NE(vrt, nullptr);
    RecursiveLock lock;
    const auto mosaic = DescribeFillMosaic(vrt, lock, PixelFormat24bppRGB, nullptr);
    ASSERT_NE(mosaic, nullptr);
    const RegionReader fromSources = FillRegionReader(vrt, lock, nullptr, mosaic);
    const size_t bytes = RowStride(PixelFormat24bppRGB, 400) * 300;
    std::vector<uint8_t> ours(bytes, 1), expected(bytes, 2);
    ASSERT_TRUE(fromSources(0, 0, 400, 300, 400, 300, PixelFormat24bppRGB, ours.data()));
    // Its last rows gone: a strip no longer lies within the file.
    VSIStatBufL stat;
    ASSERT_EQ(VSIStatL(dir.File("b.tif").c_str(), &stat), 0);
    VSILFILE* file = VSIFOpenL(dir.File("b.tif").c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(VSIFTruncateL(file, static_cast<vsi_l_offset>(stat.st_size / 2)), 0);
    VSIFCloseL(file);
    const RegionReader throughVrt = DatasetRegionReader(vrt, lock, nullptr);
    const bool ourResult = fromSources(0, 0, 400, 300, 400, 300, PixelFormat24bppRGB, ours.data());
    CPLPushErrorHandler(CPLQuietErrorHandler);
    const bool vrtResult =
        throughVrt(0, 0, 400, 300, 400, 300, PixelFormat24bppRGB, expected.data());
    CPLPopErrorHandler();
    EXPECT_EQ(ourResult, vrtResult);
    if (vrtResult) {
        EXPECT_TRUE(ours == expected);
    }
    GDALClose(vrt);
}

}  // namespace
}  // namespace vlm
