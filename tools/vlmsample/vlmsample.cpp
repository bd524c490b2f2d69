// vlmsample: writes a sample GeoTIFF with GDAL for demos and benchmarks: a
// smooth colour field with rings and a grid, so that every pyramid level and
// region shows visible structure; or, with --blocks N, flat N x N blocks whose
// colour follows from the block's column and row, for checks at any scale.
#include <cpl_conv.h>
#include <gdal_priv.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Usage() {
    std::fprintf(stderr,
                 "usage: vlmsample OUT.tif WIDTH HEIGHT [BANDS=3] [--tiled] [--blocks N]\n"
                 "  --blocks N: block (bx, by) = (x / N, y / N) has red (16 bx + 8) mod 256,\n"
                 "  green (20 by + 10) mod 256, blue 230 when bx + by is odd else 30,\n"
                 "  alpha 255\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        Usage();
        return 2;
    }
    const std::string out = argv[1];
    const int width = std::atoi(argv[2]);
    const int height = std::atoi(argv[3]);
    int bands = 3;
    bool tiled = false;
    int block = 0;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tiled") == 0) {
            tiled = true;
        } else if (std::strcmp(argv[i], "--blocks") == 0 && i + 1 < argc) {
            block = std::atoi(argv[++i]);
            if (block <= 0) {
                Usage();
                return 2;
            }
        } else {
            bands = std::atoi(argv[i]);
        }
    }
    if (width <= 0 || height <= 0 || bands < 1 || bands > 4) {
        Usage();
        return 2;
    }
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (driver == nullptr) return 1;
    char** options = nullptr;
    options = CSLSetNameValue(options, "BIGTIFF", "IF_SAFER");
    options = CSLSetNameValue(options, "INTERLEAVE", "PIXEL");
    if (tiled) options = CSLSetNameValue(options, "TILED", "YES");
    if (bands == 4) options = CSLSetNameValue(options, "ALPHA", "YES");
    GDALDataset* ds = driver->Create(out.c_str(), width, height, bands, GDT_Byte, options);
    CSLDestroy(options);
    if (ds == nullptr) return 1;
    double transform[6] = {1000.0, 0.5, 0.0, 2000.0, 0.0, -0.5};
    ds->SetGeoTransform(transform);
    if (bands >= 3) {
        ds->GetRasterBand(1)->SetColorInterpretation(GCI_RedBand);
        ds->GetRasterBand(2)->SetColorInterpretation(GCI_GreenBand);
        ds->GetRasterBand(3)->SetColorInterpretation(GCI_BlueBand);
    }
    const int rowsPerStrip = 64;
    std::vector<uint8_t> strip(static_cast<size_t>(width) * rowsPerStrip * bands);
    const double cx = width / 2.0, cy = height / 2.0;
    const double scale = 64.0 / std::max(width, height);
    for (int y0 = 0; y0 < height; y0 += rowsPerStrip) {
        const int rows = std::min(rowsPerStrip, height - y0);
        for (int r = 0; r < rows; ++r) {
            const int y = y0 + r;
            uint8_t* p = strip.data() + static_cast<size_t>(r) * width * bands;
            for (int x = 0; x < width; ++x, p += bands) {
                if (block > 0) {
                    const int bx = x / block, by = y / block;
                    const uint8_t rgba[4] = {static_cast<uint8_t>((16 * bx + 8) % 256),
                                             static_cast<uint8_t>((20 * by + 10) % 256),
                                             static_cast<uint8_t>((bx + by) % 2 ? 230 : 30), 255};
                    std::memcpy(p, rgba, static_cast<size_t>(bands));
                    continue;
                }
                const double d = std::hypot(x - cx, y - cy) * scale;
                const bool grid = (x % 512) < 3 || (y % 512) < 3;
                const uint8_t ring = static_cast<uint8_t>(127.5 + 127.5 * std::sin(d));
                p[0] = grid ? 255 : static_cast<uint8_t>(x * 255LL / width);
                if (bands > 1) p[1] = grid ? 255 : ring;
                if (bands > 2) p[2] = grid ? 255 : static_cast<uint8_t>(y * 255LL / height);
                if (bands > 3) p[3] = static_cast<uint8_t>(255 - (x ^ y) % 64);
            }
        }
        if (ds->RasterIO(GF_Write, 0, y0, width, rows, strip.data(), width, rows, GDT_Byte, bands,
                         nullptr, bands, static_cast<GSpacing>(width) * bands, 1) != CE_None) {
            GDALClose(ds);
            return 1;
        }
    }
    GDALClose(ds);
    return 0;
}
