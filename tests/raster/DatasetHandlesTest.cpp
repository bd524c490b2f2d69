// The extra handles of an image: only a GeoTIFF gets more than one, and a
// file that no longer is the image gets none.
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <string>

#include "raster/DatasetHandles.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

TEST(DatasetHandles, OnlyGeoTiffsGetMoreThanOne) {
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
    EXPECT_TRUE(tiffHandles.BlocksDecodeApart());
    EXPECT_EQ(pngHandles.Open(vlmtest::Wide(png).c_str(), 3, 300, 200, 1), 1u);
    EXPECT_FALSE(pngHandles.BlocksDecodeApart());
    EXPECT_EQ(wrongSize.Open(vlmtest::Wide(tiff).c_str(), 3, 301, 200, 1), 0u)
        << "a file that is no longer the image gets no handle";
}

}  // namespace
}  // namespace vlm
