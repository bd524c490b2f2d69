// vlmsample: writes a sample GeoTIFF with GDAL for demos and benchmarks: a
// smooth colour field with rings and a grid, so that every pyramid level and
// region shows visible structure; or, with --blocks N, flat N x N blocks whose
// colour follows from the block's column and row, for checks at any scale; or,
// with --photo, seeded content that compresses like a photograph (structure at
// many scales, edges and grain), optionally JPEG, DEFLATE or LZW compressed;
// with --nodata, a tilted footprint in a collar of nodata 0, as an orthophoto
// warped north-up has; or, with --drawing, a 1-bit CCITT G4 scan of a
// drawing: thin black lines on white under a two-entry palette.
#include <cpl_conv.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PhotoContent.h"

namespace {

void Usage() {
    std::fprintf(stderr,
                 "usage: vlmsample OUT.tif WIDTH HEIGHT [BANDS=3] [--tiled] [--blocks N]\n"
                 "                 [--photo] [--seed N] [--compress jpeg|deflate|lzw] [--nodata]\n"
                 "       vlmsample OUT.tif WIDTH HEIGHT --drawing [--strip-rows N] [--seed N]\n"
                 "  --blocks N: block (bx, by) = (x / N, y / N) has red (16 bx + 8) mod 256,\n"
                 "  green (20 by + 10) mod 256, blue 230 when bx + by is odd else 30,\n"
                 "  alpha 255\n"
                 "  --photo: photo-like content from --seed (default 1): the same seed and\n"
                 "  size give the same pixels\n"
                 "  --compress: jpeg (quality 75, YCbCr, 3 bands only), deflate or lzw (both\n"
                 "  with predictor 2); prints the compression ratio\n"
                 "  --nodata: every band 0 (the bands' nodata value) outside a rectangle\n"
                 "  tilted by 15 degrees (not with --blocks or --photo)\n"
                 "  --drawing [--strip-rows N]: a scanned drawing from --seed, 1 bit, a\n"
                 "  palette of white (0) and black (1), CCITT G4 in strips of N rows (default\n"
                 "  one strip); lines 2 to 6 pixels wide; prints the share of ink\n");
}

int WorkerCount() {
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

// Raw bytes over file bytes, e.g. "OUT: 900000000 bytes raw, 75000000 in the file, 12.00 : 1".
void PrintRatio(const std::string& out, uint64_t raw) {
    VSIStatBufL stat;
    if (VSIStatL(out.c_str(), &stat) != 0 || stat.st_size <= 0) return;
    std::printf("%s: %llu bytes raw, %llu in the file, %.2f : 1\n", out.c_str(),
                static_cast<unsigned long long>(raw), static_cast<unsigned long long>(stat.st_size),
                static_cast<double>(raw) / static_cast<double>(stat.st_size));
}

// Photo-like content (PhotoContent.h), then the compression ratio when asked.
int WritePhoto(GDALDataset* ds, const std::string& out, int width, int height, int bands,
               uint32_t seed, bool printRatio) {
    const bool written = vlmsample::WritePhotoRows(ds, width, height, bands, seed);
    GDALClose(ds);
    if (!written) return 1;
    if (printRatio) PrintRatio(out, static_cast<uint64_t>(width) * bands * height);
    return 0;
}

// A drawing-like sheet: a frame, a title block, walls, dimension lines,
// circles and hatching, each a stroke of a few pixels, rasterised row by row
// as spans (every primitive is cut by the row's pixel centres), so rows can be
// made on several threads and the file is the same for any count.
class DrawingContent {
public:
    DrawingContent(int width, int height, uint32_t seed) : width_(width) {
        uint32_t state = seed * 2654435761u + 12345u;
        auto next = [&state] {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            return state;
        };
        auto uniform = [&next](double low, double high) {
            return low + (high - low) * (next() >> 8) / 16777216.0;
        };
        const double w = width, h = height, m = std::min(w, h) / 40.0;
        // As many strokes as on a 13,000 x 18,000 sheet, in proportion to the
        // diagonal on others, so smaller sheets are not crowded.
        const double share = std::hypot(w, h) / std::hypot(13000.0, 18000.0);
        auto count = [share](int n) { return std::max(2, static_cast<int>(std::lround(n * share))); };
        // Frame: an outer thick and an inner thin rectangle.
        Rect(m, m, w - m, h - m, 6.0);
        Rect(m * 1.4, m * 1.4, w - m * 1.4, h - m * 1.4, 3.0);
        // Title block at the bottom right, ruled into rows and columns.
        const double tx = w * 0.62, ty = h * 0.86, bx = w - m * 1.4, by = h - m * 1.4;
        Rect(tx, ty, bx, by, 3.0);
        for (int k = 1; k < 5; ++k) Line(tx, ty + (by - ty) * k / 5, bx, ty + (by - ty) * k / 5, 2.0);
        for (int k = 1; k < 3; ++k) Line(tx + (bx - tx) * k / 3, ty, tx + (bx - tx) * k / 3, by, 2.0);
        // Walls: axis-parallel lines on a coarse grid of the sheet's upper part.
        const double x0 = m * 2.5, y0 = m * 2.5, x1 = w - m * 2.5, y1 = h * 0.82;
        for (int k = 0; k < count(60); ++k) {
            const bool across = next() % 2 == 0;
            const double a = uniform(0.0, 1.0), b = uniform(0.0, 1.0), c = uniform(0.0, 1.0);
            const double thick = next() % 3 == 0 ? 5.0 : 3.0;
            if (across) {
                const double y = y0 + (y1 - y0) * a;
                Line(x0 + (x1 - x0) * std::min(b, c), y, x0 + (x1 - x0) * std::max(b, c), y, thick);
            } else {
                const double x = x0 + (x1 - x0) * a;
                Line(x, y0 + (y1 - y0) * std::min(b, c), x, y0 + (y1 - y0) * std::max(b, c), thick);
            }
        }
        // Dimension and construction lines at any angle, and circles.
        for (int k = 0; k < count(400); ++k) {
            const double ax = uniform(x0, x1), ay = uniform(y0, y1);
            const double angle = uniform(0.0, 3.14159265358979), length = uniform(m, m * 12.0);
            Line(ax, ay, std::clamp(ax + length * std::cos(angle), x0, x1),
                 std::clamp(ay + length * std::sin(angle), y0, y1), next() % 2 ? 2.0 : 3.0);
        }
        for (int k = 0; k < count(120); ++k) {
            const double r = uniform(m * 0.3, m * 5.0);
            circles_.push_back({uniform(x0 + r, x1 - r), uniform(y0 + r, y1 - r), r,
                                next() % 2 ? 2.0 : 3.0});
        }
        // Hatching: a few boxes filled with parallel diagonals.
        for (int k = 0; k < count(12); ++k) {
            const double hx = uniform(x0, x1 - m * 6), hy = uniform(y0, y1 - m * 6);
            const double side = uniform(m * 2, m * 6), gap = uniform(12.0, 24.0);
            Rect(hx, hy, hx + side, hy + side, 3.0);
            for (double d = gap; d < 2 * side; d += gap) {
                const double sx = hx + std::max(0.0, d - side), sy = hy + std::min(d, side);
                const double ex = hx + std::min(d, side), ey = hy + std::max(0.0, d - side);
                Line(sx, sy, ex, ey, 2.0);
            }
        }
    }

    // Row y as bytes, 1 where there is ink.
    void Row(int y, uint8_t* out) const {
        std::fill(out, out + width_, uint8_t{0});
        const double py = y + 0.5;
        for (const Segment& s : segments_) {
            // Pixel centres within half the thickness of the segment: two
            // intervals of x, one along it and one across it.
            double lo = -1e18, hi = 1e18;
            auto keep = [&lo, &hi, py](double a, double b, double c, double low, double high) {
                // a * px + b * (py) + c within [low, high]
                const double rest = b * py + c;
                if (std::fabs(a) < 1e-12) {
                    if (rest < low || rest > high) hi = -1e18;
                    return;
                }
                double l = (low - rest) / a, h = (high - rest) / a;
                if (l > h) std::swap(l, h);
                lo = std::max(lo, l);
                hi = std::min(hi, h);
            };
            keep(s.dx, s.dy, -(s.ax * s.dx + s.ay * s.dy), -s.half, s.length + s.half);
            keep(-s.dy, s.dx, s.ax * s.dy - s.ay * s.dx, -s.half, s.half);
            Span(lo, hi, out);
        }
        for (const Circle& c : circles_) {
            const double dy = py - c.y, outer = c.r + c.thick / 2, inner = c.r - c.thick / 2;
            if (std::fabs(dy) > outer) continue;
            const double o = std::sqrt(outer * outer - dy * dy);
            if (std::fabs(dy) >= inner) {
                Span(c.x - o, c.x + o, out);
                continue;
            }
            const double i = std::sqrt(inner * inner - dy * dy);
            Span(c.x - o, c.x - i, out);
            Span(c.x + i, c.x + o, out);
        }
    }

private:
    struct Segment {
        double ax, ay, dx, dy, length, half;
    };
    struct Circle {
        double x, y, r, thick;
    };

    void Line(double ax, double ay, double bx, double by, double thick) {
        const double length = std::hypot(bx - ax, by - ay);
        if (length <= 0) return;
        segments_.push_back({ax, ay, (bx - ax) / length, (by - ay) / length, length, thick / 2});
    }
    void Rect(double ax, double ay, double bx, double by, double thick) {
        Line(ax, ay, bx, ay, thick);
        Line(bx, ay, bx, by, thick);
        Line(bx, by, ax, by, thick);
        Line(ax, by, ax, ay, thick);
    }
    // Ink on the pixels whose centres x + 0.5 lie in [lo, hi].
    void Span(double lo, double hi, uint8_t* out) const {
        const long first = std::max(0L, static_cast<long>(std::ceil(lo - 0.5)));
        const long last = std::min(static_cast<long>(width_) - 1, static_cast<long>(std::floor(hi - 0.5)));
        for (long x = first; x <= last; ++x) out[x] = 1;
    }

    int width_;
    std::vector<Segment> segments_;
    std::vector<Circle> circles_;
};

// The drawing as a 1-bit, two-entry palette, CCITT G4 GeoTIFF in strips of
// `stripRows` rows (0: one strip), made in chunks of rows on several threads;
// the block cache holds a whole strip so that each is compressed once.
int WriteDrawing(const std::string& out, int width, int height, int stripRows, uint32_t seed) {
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (driver == nullptr) return 1;
    const int rowsPerStrip = stripRows > 0 ? std::min(stripRows, height) : height;
    GDALSetCacheMax64(std::max<GIntBig>(GDALGetCacheMax64(),
                                        static_cast<GIntBig>(width) * rowsPerStrip * 2 + (64 << 20)));
    char** options = nullptr;
    options = CSLSetNameValue(options, "NBITS", "1");
    options = CSLSetNameValue(options, "COMPRESS", "CCITTFAX4");
    options = CSLSetNameValue(options, "BLOCKYSIZE", std::to_string(rowsPerStrip).c_str());
    GDALDataset* ds = driver->Create(out.c_str(), width, height, 1, GDT_Byte, options);
    CSLDestroy(options);
    if (ds == nullptr) return 1;
    GDALColorTable table;
    const GDALColorEntry white = {255, 255, 255, 255}, black = {0, 0, 0, 255};
    table.SetColorEntry(0, &white);
    table.SetColorEntry(1, &black);
    GDALRasterBand* band = ds->GetRasterBand(1);
    band->SetColorTable(&table);
    band->SetColorInterpretation(GCI_PaletteIndex);
    const DrawingContent content(width, height, seed);
    const int chunkRows = 256;
    std::vector<uint8_t> chunk(static_cast<size_t>(width) * std::min(chunkRows, height));
    const int workers = WorkerCount();
    uint64_t ink = 0;
    for (int y0 = 0; y0 < height; y0 += chunkRows) {
        const int rows = std::min(chunkRows, height - y0);
        std::vector<std::thread> threads;
        for (int k = 0; k < workers; ++k) {
            threads.emplace_back([&, k] {
                for (int r = k; r < rows; r += workers)
                    content.Row(y0 + r, chunk.data() + static_cast<size_t>(r) * width);
            });
        }
        for (std::thread& t : threads) t.join();
        for (size_t i = 0; i < static_cast<size_t>(width) * rows; ++i) ink += chunk[i];
        if (band->RasterIO(GF_Write, 0, y0, width, rows, chunk.data(), width, rows, GDT_Byte, 0,
                           0, nullptr) != CE_None) {
            GDALClose(ds);
            return 1;
        }
    }
    GDALClose(ds);
    std::printf("%s: %.2f %% ink\n", out.c_str(),
                100.0 * static_cast<double>(ink) / (static_cast<double>(width) * height));
    PrintRatio(out, static_cast<uint64_t>((width + 7) / 8) * height);
    return 0;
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
    bool photo = false;
    uint32_t seed = 1;
    std::string compress;
    bool collar = false;
    bool drawing = false;
    int stripRows = 0;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tiled") == 0) {
            tiled = true;
        } else if (std::strcmp(argv[i], "--nodata") == 0) {
            collar = true;
        } else if (std::strcmp(argv[i], "--drawing") == 0) {
            drawing = true;
        } else if (std::strcmp(argv[i], "--strip-rows") == 0 && i + 1 < argc) {
            stripRows = std::atoi(argv[++i]);
            if (stripRows <= 0) {
                Usage();
                return 2;
            }
        } else if (std::strcmp(argv[i], "--photo") == 0) {
            photo = true;
        } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--compress") == 0 && i + 1 < argc) {
            compress = argv[++i];
            if (compress != "jpeg" && compress != "deflate" && compress != "lzw") {
                Usage();
                return 2;
            }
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
    if (width <= 0 || height <= 0 || bands < 1 || bands > 4 || (photo && block > 0) ||
        (compress == "jpeg" && bands != 3) || (collar && (photo || block > 0)) ||
        (drawing && (photo || collar || block > 0 || tiled || !compress.empty())) ||
        (stripRows > 0 && !drawing)) {
        Usage();
        return 2;
    }
    GDALAllRegister();
    if (drawing) return WriteDrawing(out, width, height, stripRows, seed);
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (driver == nullptr) return 1;
    char** options = nullptr;
    options = CSLSetNameValue(options, "BIGTIFF", "IF_SAFER");
    options = CSLSetNameValue(options, "INTERLEAVE", "PIXEL");
    if (tiled) options = CSLSetNameValue(options, "TILED", "YES");
    if (bands == 4) options = CSLSetNameValue(options, "ALPHA", "YES");
    if (!compress.empty()) {
        options = CSLSetNameValue(options, "NUM_THREADS", std::to_string(WorkerCount()).c_str());
        if (compress == "jpeg") {
            options = CSLSetNameValue(options, "COMPRESS", "JPEG");
            options = CSLSetNameValue(options, "PHOTOMETRIC", "YCBCR");
            options = CSLSetNameValue(options, "JPEG_QUALITY", "75");
        } else if (compress == "deflate") {
            options = CSLSetNameValue(options, "COMPRESS", "DEFLATE");
            options = CSLSetNameValue(options, "PREDICTOR", "2");
        } else {
            options = CSLSetNameValue(options, "COMPRESS", "LZW");
            options = CSLSetNameValue(options, "PREDICTOR", "2");
        }
    }
    GDALDataset* ds = driver->Create(out.c_str(), width, height, bands, GDT_Byte, options);
    CSLDestroy(options);
    if (ds == nullptr) return 1;
    double transform[6] = {1000.0, 0.5, 0.0, 2000.0, 0.0, -0.5};
    ds->SetGeoTransform(transform);
    // YCbCr JPEG files report RGB themselves; setting it would rewrite the photometric tag.
    if (bands >= 3 && compress != "jpeg") {
        ds->GetRasterBand(1)->SetColorInterpretation(GCI_RedBand);
        ds->GetRasterBand(2)->SetColorInterpretation(GCI_GreenBand);
        ds->GetRasterBand(3)->SetColorInterpretation(GCI_BlueBand);
    }
    if (photo) return WritePhoto(ds, out, width, height, bands, seed, !compress.empty());
    if (collar) {
        for (int b = 1; b <= bands; ++b) ds->GetRasterBand(b)->SetNoDataValue(0);
    }
    const double tilt = 15.0 * 3.14159265358979 / 180.0;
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
                if (collar) {
                    const double u = (x - cx) * std::cos(tilt) + (y - cy) * std::sin(tilt);
                    const double v = (y - cy) * std::cos(tilt) - (x - cx) * std::sin(tilt);
                    if (std::fabs(u) > 0.40 * width || std::fabs(v) > 0.36 * height) {
                        std::memset(p, 0, static_cast<size_t>(bands));
                        continue;
                    }
                }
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
    if (!compress.empty()) PrintRatio(out, static_cast<uint64_t>(width) * height * bands);
    return 0;
}
