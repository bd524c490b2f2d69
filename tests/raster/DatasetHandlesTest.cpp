// The extra handles of an image: only a GeoTIFF or a plain VRT mosaic gets
// more than one, and a file that no longer is the image gets none.
#include <cpl_conv.h>
#include <gdal_priv.h>
#include <gdalwarper.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "raster/DatasetHandles.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

TEST(DatasetHandles, AGeoTiffGetsSeveralAPngOne) {
    vlmtest::TempDir dir;
    const std::string tiff = dir.File("image.tif");
    ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(tiff, 300, 200, GDT_Byte, {GCI_GrayIndex}, {}));
    const std::string png = dir.File("image.png");
    GDALDatasetH source = GDALOpen(tiff.c_str(), GA_ReadOnly);
    ASSERT_NE(source, nullptr);
    GDALDatasetH copy =
        GDALCreateCopy(GDALGetDriverByName("PNG"), png.c_str(), source, FALSE, nullptr, nullptr,
                       nullptr);
    ASSERT_NE(copy, nullptr);
    GDALClose(copy);
    GDALClose(source);
    DatasetHandles tiffHandles, pngHandles, wrongSize;
    EXPECT_EQ(tiffHandles.Open(vlmtest::Wide(tiff).c_str(), 3, 300, 200, 1), 3u);
    EXPECT_TRUE(tiffHandles.ReadApart());
    EXPECT_EQ(pngHandles.Open(vlmtest::Wide(png).c_str(), 3, 300, 200, 1), 1u);
    EXPECT_FALSE(pngHandles.ReadApart());
    EXPECT_EQ(wrongSize.Open(vlmtest::Wide(tiff).c_str(), 3, 301, 200, 1), 0u)
        << "a file that is no longer the image gets no handle";
}

// A 600 x 200 mosaic of two 300 x 200 tiles side by side; `band` is the
// band element's opening tag, `extra` goes inside it after the sources.
std::string MosaicXml(const std::string& left, const std::string& right,
                      const std::string& band = "<VRTRasterBand dataType=\"Byte\" band=\"1\">",
                      const std::string& extra = "") {
    auto source = [](const std::string& name, int x) {
        return "<SimpleSource><SourceFilename relativeToVRT=\"1\">" + name +
               "</SourceFilename><SourceBand>1</SourceBand>"
               "<SrcRect xOff=\"0\" yOff=\"0\" xSize=\"300\" ySize=\"200\"/>"
               "<DstRect xOff=\"" + std::to_string(x) +
               "\" yOff=\"0\" xSize=\"300\" ySize=\"200\"/></SimpleSource>";
    };
    return "<VRTDataset rasterXSize=\"600\" rasterYSize=\"200\">" + band + source(left, 0) +
           source(right, 300) + extra + "</VRTRasterBand></VRTDataset>";
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// How many datasets GDAL has open on a file named `name` (by its last part:
// a VRT's sources are named in the system's own form, with its separators).
int OpenDatasetsOf(const std::string& name) {
    GDALDatasetH* list = nullptr;
    int count = 0, of = 0;
    GDALGetOpenDatasets(&list, &count);
    for (int k = 0; k < count; ++k)
        if (name == CPLGetFilename(GDALGetDescription(list[k]))) ++of;
    return of;
}

TEST(DatasetHandles, AVrtMosaicGetsSeveralOnlyWhenItsHandlesOpenSourcesOfTheirOwn) {
    vlmtest::TempDir dir;
    const std::string tile = dir.File("tile.tif");
    ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(tile, 300, 200, GDT_Byte, {GCI_GrayIndex}, {}));
    WriteText(dir.File("plain.vrt"), MosaicXml("tile.tif", "tile.tif"));
    WriteText(dir.File("nested.vrt"), MosaicXml("tile.tif", "half.vrt"));
    WriteText(dir.File("half.vrt"),
              "<VRTDataset rasterXSize=\"300\" rasterYSize=\"200\"><VRTRasterBand "
              "dataType=\"Byte\" band=\"1\"><SimpleSource><SourceFilename "
              "relativeToVRT=\"1\">tile.tif</SourceFilename><SourceBand>1</SourceBand>"
              "</SimpleSource></VRTRasterBand></VRTDataset>");
    WriteText(dir.File("derived.vrt"),
              MosaicXml("tile.tif", "tile.tif",
                        "<VRTRasterBand dataType=\"Byte\" band=\"1\" "
                        "subClass=\"VRTDerivedRasterBand\"><PixelFunctionType>inv"
                        "</PixelFunctionType>"));
    WriteText(dir.File("overview.vrt"),
              MosaicXml("tile.tif", "tile.tif", "<VRTRasterBand dataType=\"Byte\" band=\"1\">",
                        "<Overview><SourceFilename relativeToVRT=\"1\">tile.tif"
                        "</SourceFilename><SourceBand>1</SourceBand></Overview>"));
    // A warped VRT of the tile, in place.
    {
        GDALDatasetH source = GDALOpen(tile.c_str(), GA_Update);
        ASSERT_NE(source, nullptr);
        const double transform[6] = {0, 1, 0, 0, 0, -1};
        GDALSetGeoTransform(source, const_cast<double*>(transform));
        GDALClose(source);
        source = GDALOpen(tile.c_str(), GA_ReadOnly);
        GDALDatasetH warped =
            GDALAutoCreateWarpedVRT(source, nullptr, nullptr, GRA_NearestNeighbour, 0, nullptr);
        ASSERT_NE(warped, nullptr);
        GDALDatasetH copy = GDALCreateCopy(GDALGetDriverByName("VRT"),
                                           dir.File("warped.vrt").c_str(), warped, FALSE, nullptr,
                                           nullptr, nullptr);
        ASSERT_NE(copy, nullptr);
        GDALClose(copy);
        GDALClose(warped);
        GDALClose(source);
    }
    const struct {
        const char* name;
        uint32_t width;
        size_t handles;
    } cases[] = {
        {"plain.vrt", 600, 3},
        {"nested.vrt", 600, 1},    // a source that is a VRT again
        {"derived.vrt", 600, 1},   // a band computed by a function
        {"overview.vrt", 600, 1},  // an overview GDAL opens shared
        {"warped.vrt", 300, 1},    // a warped VRT opens its source shared
    };
    for (const auto& c : cases) {
        DatasetHandles handles;
        EXPECT_EQ(handles.Open(vlmtest::Wide(dir.File(c.name)).c_str(), 3, c.width, 200, 1,
                               /*mosaics=*/true),
                  c.handles)
            << c.name;
        EXPECT_EQ(handles.ReadApart(), c.handles > 1) << c.name;
    }
    // A direct read's helpers: GeoTIFFs only.
    DatasetHandles helpers;
    EXPECT_EQ(helpers.Open(vlmtest::Wide(dir.File("plain.vrt")).c_str(), 3, 600, 200, 1), 1u);
    EXPECT_FALSE(helpers.ReadApart());

    // What makes it safe: each handle, read on a thread of its own, reads the
    // tile through a GeoTIFF dataset of its own, and all give the same bytes.
    DatasetHandles handles;
    ASSERT_EQ(handles.Open(vlmtest::Wide(dir.File("plain.vrt")).c_str(), 3, 600, 200, 1,
                           /*mosaics=*/true),
              3u);
    std::vector<std::vector<GByte>> read(3, std::vector<GByte>(600 * 200));
    std::vector<CPLErr> results(3, CE_Failure);
    {
        std::vector<std::thread> readers;
        for (size_t k = 0; k < 3; ++k)
            readers.emplace_back([&, k] {
                for (int round = 0; round < 20; ++round)
                    results[k] = handles.Handle(k)->GetRasterBand(1)->RasterIO(
                        GF_Read, 0, 0, 600, 200, read[k].data(), 600, 200, GDT_Byte, 0, 0,
                        nullptr);
            });
        for (std::thread& reader : readers) reader.join();
    }
    EXPECT_EQ(OpenDatasetsOf("tile.tif"), 3);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(results[k], CE_None);
        EXPECT_EQ(read[k], read[0]);
    }
    std::vector<GByte> direct(300 * 200);
    GDALDatasetH source = GDALOpen(tile.c_str(), GA_ReadOnly);
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(source, 1), GF_Read, 0, 0, 300, 200, direct.data(),
                           300, 200, GDT_Byte, 0, 0),
              CE_None);
    GDALClose(source);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 600; ++x)
            ASSERT_EQ(read[0][y * 600 + x], direct[y * 300 + x % 300]) << x << "," << y;
}

}  // namespace
}  // namespace vlm
