// vlmbench: the end-to-end benchmark. On one generated image it measures, in
// alternating rounds, this library through the plug-in's exports (pyramid
// build, display requests, cache hits), gdaladdo's overviews and GDAL's
// RasterIO through them, libvips' pyramid, and the machine's floor (reading
// the file, writing the pyramid's bytes into a fresh mapping). Each
// measurement runs in a child process so that its peak memory is its own.
#include <fcntl.h>
#include <gdal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Plugin.h"
#include "VlmGDAL.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One child's answer: named times in seconds, and its peak resident memory.
struct Sample {
    std::map<std::string, double> times;
    double peakMiB = 0.0;
    bool ok = false;
};

// Runs `body` in a child process; the child writes "name seconds" lines to a pipe.
Sample InChild(const std::function<void(FILE*)>& body) {
    int fds[2];
    Sample sample;
    if (pipe(fds) != 0) return sample;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        FILE* out = fdopen(fds[1], "w");
        body(out);
        std::fclose(out);
        _exit(0);
    }
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    char name[128];
    double value;
    while (std::fscanf(in, "%127s %lf", name, &value) == 2) sample.times[name] = value;
    std::fclose(in);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    sample.peakMiB = usage.ru_maxrss / 1024.0;
    sample.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !sample.times.empty();
    return sample;
}

// Runs a command line in a child (through /bin/sh) and times it.
Sample Command(const std::string& command) {
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    Sample sample;
    sample.times["wall"] = Seconds(start);
    sample.peakMiB = usage.ru_maxrss / 1024.0;
    sample.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!sample.ok) std::fprintf(stderr, "vlmbench: failed: %s\n", command.c_str());
    return sample;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Loads the plug-in through the substitute host's binding and does the
// handshake, as a host starts. Large images only: every image the bench
// makes gets its pyramid.
bool StartPlugin(vlmview::Plugin& api, const std::string& path) {
    {
        std::lock_guard<std::mutex> guard(vlmview::SettingsMutex());
        vlmview::Settings()[L"VelmoGDALExtMaxImageSizeForUnpack"] = L"-1";
    }
    if (!api.Load(path)) return false;
    api.InitExtDll(VLM_APIVERSION, &vlmview::HostProperty);
    return true;
}

const float kDisplay[2] = {800.0f, 600.0f};

// The library: registration to pyramid ready, then the whole image at 800 x 600
// and a region zoomed in four times, each first call and cache hit.
void LibraryRun(FILE* out, const std::string& plugin, const std::string& image) {
    vlmview::Plugin api;
    if (!StartPlugin(api, plugin)) return;
    const std::wstring name = Wide(image);
    const auto start = Clock::now();
    if (api.DoInitBitmap(name.c_str()) == nullptr) return;
    float progress = 0.0f;
    int32_t state;
    while ((state = api.GetProxyState(name.c_str(), &progress)) == 1 || state == 2) {
        struct timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    std::fprintf(out, "build %.6f\n", Seconds(start));
    std::fprintf(out, "state %d\n", state);
    float size[2];
    api.GetImageSize(name.c_str(), size);
    float bitmapSize[2], fullSize[2], placement[4];
    bool twoColour, trailing;
    PixelBufferInfo* info = nullptr;
    for (const char* what : {"full_first", "full_hit"}) {
        const auto t = Clock::now();
        api.GetFullBitmap(name.c_str(), nullptr, false, kDisplay, bitmapSize, &twoColour, &info,
                          &trailing);
        std::fprintf(out, "%s %.9f\n", what, Seconds(t));
    }
    const float zoom[2] = {kDisplay[0] * 4, kDisplay[1] * 4};
    const float clip[4] = {size[0] * 3 / 8, size[1] * 3 / 8, size[0] / 4, size[1] / 4};
    for (const char* what : {"zoom_first", "zoom_hit"}) {
        const auto t = Clock::now();
        api.ExtractImageRect(name.c_str(), nullptr, false, zoom, clip, fullSize, placement,
                             &twoColour, &info, &trailing);
        std::fprintf(out, "%s %.9f\n", what, Seconds(t));
    }
    api.FreeBitmap(name.c_str());
    api.CloseExtDll();
}

// The first picture: the whole image requested right after registration.
void FirstPictureRun(FILE* out, const std::string& plugin, const std::string& image) {
    vlmview::Plugin api;
    if (!StartPlugin(api, plugin)) return;
    const std::wstring name = Wide(image);
    const auto start = Clock::now();
    if (api.DoInitBitmap(name.c_str()) == nullptr) return;
    float bitmapSize[2];
    bool twoColour, trailing;
    PixelBufferInfo* info = nullptr;
    api.GetFullBitmap(name.c_str(), nullptr, false, kDisplay, bitmapSize, &twoColour, &info,
                      &trailing);
    std::fprintf(out, "first_picture %.6f\n", Seconds(start));
    api.FreeBitmap(name.c_str());
    api.CloseExtDll();
}

// GDAL's own RasterIO of the 800 x 600 view (through overviews when the file has them).
void GdalViewRun(FILE* out, const std::string& image) {
    GDALAllRegister();
    const auto open = Clock::now();
    GDALDatasetH ds = GDALOpen(image.c_str(), GA_ReadOnly);
    if (ds == nullptr) return;
    const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds), n = GDALGetRasterCount(ds);
    std::vector<uint8_t> buffer(800 * 600 * static_cast<size_t>(n));
    for (const char* what : {"view_first", "view_second"}) {
        const auto t = Clock::now();
        if (GDALDatasetRasterIO(ds, GF_Read, 0, 0, w, h, buffer.data(), 800, 600, GDT_Byte, n,
                                nullptr, n, 800 * n, 1) != CE_None)
            return;
        std::fprintf(out, "%s %.9f\n", what, Seconds(t));
    }
    std::fprintf(out, "open_and_views %.6f\n", Seconds(open));
    GDALClose(ds);
}

// The floor: one sequential read of the file, and writing `bytes` into a
// fresh temporary mapping.
void FloorRun(FILE* out, const std::string& image, uint64_t bytes) {
    std::vector<char> buffer(1 << 20);
    const int fd = ::open(image.c_str(), O_RDONLY);
    if (fd < 0) return;
    auto t = Clock::now();
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    std::fprintf(out, "read %.6f\n", Seconds(t));
    ::close(fd);
    char path[] = "/tmp/vlmbench-XXXXXX";
    const int tmp = mkstemp(path);
    if (tmp < 0) return;
    unlink(path);
    t = Clock::now();
    if (posix_fallocate(tmp, 0, static_cast<off_t>(bytes)) == 0) {
        void* view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, tmp, 0);
        if (view != MAP_FAILED) {
            std::memset(view, 0x5A, bytes);
            munmap(view, bytes);
        }
    }
    std::fprintf(out, "write %.6f\n", Seconds(t));
    ::close(tmp);
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Row {
    std::string what;
    std::vector<double> seconds;
    std::vector<double> peaks;
};

std::string FormatTime(double s) {
    char text[64];
    if (s >= 1.0) {
        std::snprintf(text, sizeof text, "%.2f s", s);
    } else if (s >= 1e-3) {
        std::snprintf(text, sizeof text, "%.2f ms", s * 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.2f us", s * 1e6);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: vlmbench PLUGIN WORKDIR ROUNDS IMAGE [IMAGE...]\n");
        return 2;
    }
    const std::string plugin = argv[1];
    const std::string work = argv[2];
    const int rounds = std::max(1, std::atoi(argv[3]));
    setenv("GDAL_CACHEMAX", "64", 1);
    setenv("GDAL_NUM_THREADS", "1", 1);
    std::string markdown;
    char header[256];
    std::snprintf(header, sizeof header,
                  "Machine: %u cores. GDAL_CACHEMAX=64, one thread each unless said. %d rounds, "
                  "medians.\n\n",
                  std::thread::hardware_concurrency(), rounds);
    markdown += header;

    for (int arg = 4; arg < argc; ++arg) {
        const std::string image = argv[arg];
        GDALAllRegister();
        GDALDatasetH ds = GDALOpen(image.c_str(), GA_ReadOnly);
        if (ds == nullptr) return 1;
        const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
        const int bands = GDALGetRasterCount(ds);
        GDALClose(ds);
        // Level bytes of the pyramid the library builds: halves down to the
        // last level of at least 128 pixels on an axis.
        const int bpp = bands >= 4 ? 4 : 3;
        uint64_t pyramidBytes = 0;
        std::string levels;
        int factor = 1;
        for (uint64_t lw = w, lh = h; lw >= 128 || lh >= 128; lw /= 2, lh /= 2, factor *= 2) {
            pyramidBytes += (lw * bpp * 8 + 31) / 32 * 4 * lh;
            if (factor > 1) levels += " " + std::to_string(factor);
            if (lw / 2 < 128 || lh / 2 < 128) break;
        }
        const std::string ovr = work + "/overviews.tif";
        const std::string ovrFile = ovr + ".ovr";
        std::map<std::string, Row> rows;
        auto add = [&](const std::string& key, const std::string& label, const Sample& s,
                       const char* time) {
            Row& row = rows[key];
            row.what = label;
            if (!s.ok || s.times.count(time) == 0) return;
            row.seconds.push_back(s.times.at(time));
            row.peaks.push_back(s.peakMiB);
        };
        for (int round = 0; round < rounds; ++round) {
            std::fprintf(stderr, "%s: round %d of %d\n", image.c_str(), round + 1, rounds);
            const Sample lib = InChild([&](FILE* out) { LibraryRun(out, plugin, image); });
            add("1lib_build", "VlmGDAL: DoInitBitmap to pyramid ready", lib, "build");
            add("2lib_full_first", "VlmGDAL: GetFullBitmap 800x600, first call", lib, "full_first");
            add("3lib_full_hit", "VlmGDAL: GetFullBitmap 800x600, cache hit", lib, "full_hit");
            add("4lib_zoom_first", "VlmGDAL: ExtractImageRect zoomed 4x, first call", lib, "zoom_first");
            add("5lib_zoom_hit", "VlmGDAL: ExtractImageRect zoomed 4x, cache hit", lib, "zoom_hit");

            std::remove(ovrFile.c_str());
            std::remove(ovr.c_str());
            Command("ln -sf '" + image + "' '" + ovr + "'");
            const Sample addo = Command("GDAL_CACHEMAX=64 GDAL_NUM_THREADS=1 gdaladdo -q -ro -r average '" +
                                        ovr + "'" + levels);
            add("6addo", "gdaladdo -r average (same levels)", addo, "wall");
            const Sample view = InChild([&](FILE* out) { GdalViewRun(out, ovr); });
            add("7addo_view", "GDAL RasterIO 800x600 through the overviews", view, "view_first");
            std::remove(ovrFile.c_str());

            const std::string vipsOut = work + "/vips_pyramid.tif";
            const Sample vips1 = Command("VIPS_CONCURRENCY=1 vips tiffsave '" + image + "' '" + vipsOut +
                                         "' --tile --pyramid --region-shrink mean");
            add("8vips1", "libvips tiffsave --pyramid (1 thread)", vips1, "wall");
            std::remove(vipsOut.c_str());
            const Sample vipsN = Command("vips tiffsave '" + image + "' '" + vipsOut +
                                         "' --tile --pyramid --region-shrink mean");
            add("9vipsN", "libvips tiffsave --pyramid (default threads)", vipsN, "wall");
            std::remove(vipsOut.c_str());

            const Sample first = InChild([&](FILE* out) { FirstPictureRun(out, plugin, image); });
            add("Afirst", "VlmGDAL: first picture after DoInitBitmap", first, "first_picture");
            const Sample plain = InChild([&](FILE* out) { GdalViewRun(out, image); });
            add("Bplain", "GDAL RasterIO 800x600 without overviews", plain, "view_first");

            const Sample floor = InChild([&](FILE* out) { FloorRun(out, image, pyramidBytes); });
            add("Cread", "floor: sequential read of the file", floor, "read");
            add("Dwrite", "floor: write the pyramid's bytes into a fresh mapping", floor, "write");
        }

        char title[512];
        std::snprintf(title, sizeof title, "### %s (%d x %d, %d bands; pyramid %.0f MB)\n\n",
                      image.substr(image.rfind('/') + 1).c_str(), w, h, bands,
                      pyramidBytes / 1e6);
        markdown += title;
        markdown += "| measurement | median | ratio to VlmGDAL | peak memory |\n|---|---|---|---|\n";
        const double buildMedian = Median(rows["1lib_build"].seconds);
        const double viewMedian = Median(rows["2lib_full_first"].seconds);
        for (auto& [key, row] : rows) {
            const double median = Median(row.seconds);
            std::string ratio = "";
            char text[64];
            if (key == "6addo" || key == "8vips1" || key == "9vipsN" || key == "Cread" ||
                key == "Dwrite") {
                std::snprintf(text, sizeof text, "%.2f x build", median / buildMedian);
                ratio = buildMedian > 0 ? text : "";
            } else if (key == "7addo_view" || key == "Bplain") {
                std::snprintf(text, sizeof text, "%.1f x GetFullBitmap", median / viewMedian);
                ratio = viewMedian > 0 ? text : "";
            }
            char line[512];
            std::snprintf(line, sizeof line, "| %s | %s | %s | %.0f MiB |\n", row.what.c_str(),
                          row.seconds.empty() ? "failed" : FormatTime(median).c_str(),
                          ratio.c_str(), Median(row.peaks));
            markdown += line;
        }
        markdown += "\n";
    }
    std::fputs(markdown.c_str(), stdout);
    return 0;
}
