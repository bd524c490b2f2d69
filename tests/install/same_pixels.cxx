// same_pixels A B: whether two images (PNG or any format GDAL reads) hold the same pixels,
// compared as 8-bit RGBA whatever their encoding (gray, gray+alpha, RGB, RGBA, palette).
// Exit status 0 same, 1 different (the first difference is printed), 2 unreadable.
#include <gdal.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// Decodes two images into one common layout, four bytes per pixel, and compares them byte by byte.
// Load reads the bands as separate planes and interleaves them, expanding palettes and gray and
// filling in missing alpha. main loads both images, compares their sizes first, then counts the
// differing pixels and remembers where the first one lies.
struct Rgba {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // R, G, B, A per pixel, rows top-down
};

// Sizes the plane itself; the two zero spacings at the end of the call ask GDAL for tightly packed
// rows.
bool ReadBand(GDALRasterBandH band, int width, int height, std::vector<uint8_t>& out) {
    out.resize(static_cast<size_t>(width) * height);
    return GDALRasterIO(band, GF_Read, 0, 0, width, height, out.data(), width, height, GDT_Byte, 0,
                        0) == CE_None;
}

bool Load(const char* path, Rgba& image) {
    GDALDatasetH dataset = GDALOpen(path, GA_ReadOnly);
    if (dataset == nullptr) return false;
    image.width = GDALGetRasterXSize(dataset);
    image.height = GDALGetRasterYSize(dataset);
    const int bands = GDALGetRasterCount(dataset);
    const size_t count = static_cast<size_t>(image.width) * image.height;
    std::vector<std::vector<uint8_t>> planes(bands);
    bool ok = bands >= 1 && bands <= 4;
    for (int b = 0; ok && b < bands; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(dataset, b + 1);
        // Other sample types are refused because GDALRasterIO would convert them to bytes, and
        // distinct values could then compare equal.
        ok = GDALGetRasterDataType(band) == GDT_Byte &&
             ReadBand(band, image.width, image.height, planes[b]);
    }
    // The table belongs to the dataset, so the dataset stays open until the pixel loop is done.
    GDALColorTableH table =
        ok && bands == 1 ? GDALGetRasterColorTable(GDALGetRasterBand(dataset, 1)) : nullptr;
    // Starting at 255 makes pixels opaque wherever no alpha band or palette entry overwrites the
    // fourth byte.
    image.pixels.assign(count * 4, 255);
    for (size_t i = 0; ok && i < count; ++i) {
        uint8_t* p = &image.pixels[i * 4];
        if (table != nullptr) {
            const GDALColorEntry* entry = GDALGetColorEntry(table, planes[0][i]);
            // An index beyond the end of the palette has no colour, so the image counts as
            // unreadable.
            if (entry == nullptr) {
                ok = false;
                break;
            }
            p[0] = static_cast<uint8_t>(entry->c1);
            p[1] = static_cast<uint8_t>(entry->c2);
            p[2] = static_cast<uint8_t>(entry->c3);
            p[3] = static_cast<uint8_t>(entry->c4);
        } else if (bands <= 2) {
            // Gray fills all three colours; a second band is taken as alpha.
            p[0] = p[1] = p[2] = planes[0][i];
            if (bands == 2) p[3] = planes[1][i];
        } else {
            for (int b = 0; b < bands; ++b) p[b] = planes[b][i];
        }
    }
    GDALClose(dataset);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: same_pixels A B\n");
        return 2;
    }
    // GDALOpen finds no format drivers until they are registered.
    GDALAllRegister();
    Rgba a, b;
    for (int i = 1; i <= 2; ++i) {
        if (!Load(argv[i], i == 1 ? a : b)) {
            std::fprintf(stderr, "same_pixels: cannot read %s as 8-bit gray, RGB or RGBA\n",
                         argv[i]);
            return 2;
        }
    }
    // Equal sizes also mean equally long pixel vectors, so the loop below can index both with one
    // counter.
    if (a.width != b.width || a.height != b.height) {
        std::printf("different sizes: %d x %d and %d x %d\n", a.width, a.height, b.width,
                    b.height);
        return 1;
    }
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < a.pixels.size(); i += 4) {
        bool same = true;
        // Colour bytes count even where both alphas are 0, so invisible differences are reported
        // too.
        for (int c = 0; c < 4; ++c) same = same && a.pixels[i + c] == b.pixels[i + c];
        // The counter rises only for a differing pixel, and its old value is 0 just once, which
        // fixes first at the earliest difference.
        if (!same && differing++ == 0) first = i;
    }
    if (differing == 0) {
        std::printf("same pixels: %d x %d\n", a.width, a.height);
        return 0;
    }
    // first is a byte offset: at width 50, offset 1208 is pixel 302, printed as x 2, y 6.
    const size_t pixel = first / 4;
    const uint8_t* p = &a.pixels[first];
    const uint8_t* q = &b.pixels[first];
    std::printf("%zu of %zu pixels differ; first at x %zu, y %zu: RGBA %u,%u,%u,%u and %u,%u,%u,%u\n",
                differing, a.pixels.size() / 4, pixel % static_cast<size_t>(a.width),
                pixel / static_cast<size_t>(a.width), p[0], p[1], p[2], p[3], q[0], q[1], q[2],
                q[3]);
    return 1;
}
