// vlmview: a substitute host. It loads VlmGDAL.so with dlopen as a CAD host
// would, answers the library's settings from --set options, and prints what
// the exports answer.
#include <gdal.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <cerrno>
#include <csignal>
#ifndef _WIN32
#include <poll.h>
#endif

#include "DefaultPluginPath.h"
#ifdef _WIN32
#include "GdiplusPng.h"
#endif
#include "Plugin.h"
#include "PngWriter.h"
#ifndef VLM_NO_VIEWER_SERVER
#include "ViewerServer.h"
#endif
#include "VlmGDAL.h"

namespace {

using namespace vlmview;

// Splits the filter at its commas and prints the fields two by two: "A,*.a,B,*.b" gives four
// fields, hence two lines and "2 pairs". The character count in the last line includes the commas.
void PrintFilterTable(const char* title, const std::wstring& filter) {
    std::printf("%s\n", title);
    std::vector<std::wstring> fields;
    std::wstring field;
    for (wchar_t c : filter) {
        if (c == L',') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // The last field has no comma after it, so the loop leaves it in `field`. An empty filter must
    // add nothing here, or it would print as one field without a description.
    if (!filter.empty()) fields.push_back(field);
    size_t pairs = 0;
    // Testing i + 1 keeps a field without a partner out of the loop: five fields print two pairs,
    // and the fifth falls to the line below, outside the pair count.
    for (size_t i = 0; i + 1 < fields.size(); i += 2, ++pairs)
        std::printf("  %-32s %s\n", Narrow(fields[i]).c_str(), Narrow(fields[i + 1]).c_str());
    if (fields.size() % 2 != 0) std::printf("  %-32s (no description)\n", Narrow(fields.back()).c_str());
    std::printf("  (%zu pairs, %zu characters)\n\n", pairs, filter.size());
}

int Filters(Plugin& plugin) {
    // Zero-filled, because the text is read back as a null-terminated string: if the export writes
    // nothing, the table comes out empty rather than as garbage.
    std::vector<wchar_t> buffer(32769, L'\0');
    plugin.GetFilter(buffer.data(), static_cast<int32_t>(buffer.size()));
    PrintFilterTable("Built-in filter (GetFilter):", buffer.data());
    // Wipes the first answer, so that nothing of it can show up as the dynamic filter.
    std::fill(buffer.begin(), buffer.end(), L'\0');
    bool flag = false;
    plugin.GetDynamicFilter(buffer.data(), buffer.size(), &flag);
    PrintFilterTable("Dynamic filter (GetDynamicFilter):", buffer.data());
    return 0;
}

// Takes the same path twice, narrow for GDAL's own API and wide for the exports. The parts are
// independent: a file that GDAL cannot open still goes through the exports, and the exit code
// depends on GetBmp alone.
int Info(Plugin& plugin, const std::string& narrowName, const std::wstring& file) {
    // Bands and driver names as GDAL itself reports them; the rest from the exports.
    GDALAllRegister();
    // Silences GDAL's error output while the file is tried, as a failed open here only leaves out
    // two lines. The pop below must match this push, whether or not the open succeeds.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    if (GDALDatasetH ds = GDALOpen(narrowName.c_str(), GA_ReadOnly)) {
        // The driver handle and band count come from the open dataset, so they are printed before
        // GDALClose.
        GDALDriverH driver = GDALGetDatasetDriver(ds);
        std::printf("bands:         %d\n", GDALGetRasterCount(ds));
        std::printf("driver:        %s (%s)\n", driver ? GDALGetDriverShortName(driver) : "-",
                    driver ? GDALGetDriverLongName(driver) : "-");
        GDALClose(ds);
    }
    CPLPopErrorHandler();
    bool flag = false;
    void* bmp = plugin.GetBmp(file.c_str(), &flag);
    PixelBufferInfo info{};
    if (bmp != nullptr && plugin.DescribeBitmap(bmp, &info)) {
        std::printf("size:          %u x %u\n", info.width, info.height);
        std::printf("stride:        %d\n", info.stride);
        std::printf("pixel format:  %s (%u)\n", FormatName(info.pixelFormat), info.pixelFormat);
    } else {
        std::printf("GetBmp:        failed\n");
    }
    // Kept outside the branch above, so that a bitmap which could not be described is given back
    // too. The pointer is only compared with null after this.
    if (bmp != nullptr) plugin.DeleteBitmap(bmp);
    // The two-colour flag comes with a bitmap; a small one, without waiting
    // for a pyramid this command has no use for.
    std::map<std::wstring, std::wstring> saved;
    {
        // The lock covers just the copy and the change. It is released before the exports run,
        // since the library has HostProperty to ask for settings and std::mutex cannot be locked
        // twice by one thread.
        std::lock_guard<std::mutex> guard(SettingsMutex());
        saved = Settings();
        Settings()[L"VelmoGDALExtUseTmpFilesForProxyImages"] = L"0";
    }
    // FreeBitmap is called only if this succeeds; on failure the two-colour line is left out and
    // the command goes on.
    if (plugin.DoInitBitmap(file.c_str()) != nullptr) {
        const float seen[2] = {64.0f, 64.0f};
        float size[2] = {};
        bool twoColour = false, trailing = false;
        PixelBufferInfo* described = nullptr;
        plugin.GetFullBitmap(file.c_str(), nullptr, false, seen, size, &twoColour, &described,
                             &trailing);
        std::printf("two-colour:    %s\n", twoColour ? "yes" : "no");
        plugin.FreeBitmap(file.c_str());
    }
    {
        std::lock_guard<std::mutex> guard(SettingsMutex());
        // Puts the whole map back instead of resetting one key, so a key that was not set before
        // is absent again and a value from --set returns unchanged.
        Settings() = saved;
    }
    double t[6] = {};
    const bool geo = plugin.GetPos(file.c_str(), &t[0], &t[1], &t[2], &t[3], &t[4], &t[5]);
    std::printf("georeferenced: %s\n", geo ? "yes" : "no");
    std::printf("GetPos:        %.10g %.10g %.10g %.10g %.10g %.10g\n", t[0], t[1], t[2], t[3],
                t[4], t[5]);
    return bmp != nullptr ? 0 : 1;
}

// What the command line asks of `render`; the initial values apply when an option is not given.
struct RenderOptions {
    float display[2] = {800.0f, 600.0f};
    bool clip = false;
    // X, Y, width and height in the order of --clip; used only when `clip` is set.
    float clipArea[4] = {};
    std::string output;
    bool wait = true;
    // Takes effect only together with `wait`, because the extra request is made from within
    // ShowProgress.
    bool duringBuild = false;
};

// The request of `options` (the whole image or its clip); the bitmap or null.
void* Request(Plugin& plugin, const std::wstring& file, const RenderOptions& options,
              float outSize[2], float placement[4], bool* twoColour, PixelBufferInfo** info) {
    // Passed to satisfy the signature; its value after the call is dropped. `placement` is filled
    // only on the clip path, so for a whole image the caller's zeros remain.
    bool trailing = true;
    return options.clip ? plugin.ExtractImageRect(file.c_str(), nullptr, false, options.display,
                                                  options.clipArea, outSize, placement, twoColour,
                                                  info, &trailing)
                        : plugin.GetFullBitmap(file.c_str(), nullptr, false, options.display,
                                               outSize, twoColour, info, &trailing);
}

// The request made once while the bar runs, as a host repaints during a
// build: its time and what served it (a direct read, never the pyramid that
// is still being built). Its bitmap is then given back, so that the requests
// after the build show what the pyramid serves.
void RequestDuringBuild(Plugin& plugin, const std::wstring& file, const RenderOptions& options,
                        float progress) {
    float outSize[2] = {}, placement[4] = {};
    bool twoColour = false;
    PixelBufferInfo* info = nullptr;
    // The clock encloses the request alone, so neither the source query nor the printing counts in
    // the reported time.
    const auto start = std::chrono::steady_clock::now();
    void* bitmap = Request(plugin, file, options, outSize, placement, &twoColour, &info);
    const double millis =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    uint32_t level[2] = {};
    // Asked right after the request, since it tells of the last bitmap served for this file;
    // another request in between would change the answer.
    const int32_t source = plugin.GetLastBitmapSource(file.c_str(), level);
    // The progress bar leaves the cursor at the end of its line on stderr; this ends that line
    // before the result is printed.
    std::fprintf(stderr, "\n");
    if (bitmap == nullptr || info == nullptr) {
        std::printf("during build: no bitmap (%.1f ms)\n", millis);
    } else {
        std::printf("during build: %.1f ms at %.1f%% of the build, %u x %u, served by %s\n",
                    millis, progress * 100.0f, info->width, info->height,
                    SourceName(source, level).c_str());
    }
    std::fflush(stdout);
    // Comes after the last use of `info`, which describes the bitmap being released.
    plugin.ReleaseResources(file.c_str(), true);
}

// Polls the build until its state is neither 1 nor 2, drawing a bar on stderr so that redirected
// standard output holds results only. With duringBuild it also makes one request along the way.
void ShowProgress(Plugin& plugin, const std::wstring& file, const RenderOptions& options) {
    float progress = 0.0f;
    int state = plugin.GetProxyState(file.c_str(), &progress);
    if (state != 1 && state != 2) {
        if (options.duringBuild) std::printf("during build: the pyramid was already done\n");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    // Starts as true when no such request is wanted, so the test in the loop needs no second
    // condition. Otherwise it turns true after the first request, which keeps it to one.
    bool requested = !options.duringBuild;
    while (state == 1 || state == 2) {
        // State 1 keeps the request waiting; it is made at the first poll that finds state 2, with
        // the progress read by that poll.
        if (!requested && state == 2) {
            RequestDuringBuild(plugin, file, options, progress);
            requested = true;
        }
        // Progress is a fraction of 1 and the bar has 40 cells: 0.5 fills 20 of them. The carriage
        // return below redraws the same line, and the padding to 40 keeps its width constant.
        const int filled = static_cast<int>(progress * 40.0f);
        std::fprintf(stderr, "\rpyramid [%-40s] %5.1f%%", std::string(filled, '#').c_str(),
                     progress * 100.0f);
        std::fflush(stderr);
        // 100 million nanoseconds, a tenth of a second between polls, so waiting does not keep a
        // processor busy.
        struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        state = plugin.GetProxyState(file.c_str(), &progress);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Only state 3 counts as ready. The time runs from the first poll in this function, not from
    // the start of the build.
    std::fprintf(stderr, "\rpyramid [%-40s] %s in %.2f s\n", std::string(40, '#').c_str(),
                 state == 3 ? "ready" : "not built", seconds);
}

// Prepares the file, optionally waits for the pyramid, makes the request twice and reports on it.
// Once DoInitBitmap has succeeded, every path runs on to the FreeBitmap at the end, so failures
// set `rc` instead of returning.
int Render(Plugin& plugin, const std::wstring& file, const RenderOptions& options) {
    if (plugin.DoInitBitmap(file.c_str()) == nullptr) {
        std::fprintf(stderr, "vlmview: DoInitBitmap failed\n");
        return 1;
    }
    float imageSize[2] = {};
    plugin.GetImageSize(file.c_str(), imageSize);
    std::printf("image:      %.0f x %.0f\n", imageSize[0], imageSize[1]);
    // Pushes the size line out before the bar starts on stderr; a buffered stdout would otherwise
    // show it later.
    std::fflush(stdout);
    if (options.wait) ShowProgress(plugin, file, options);

    // The same request twice: the second must be a cache hit.
    float outSize[2] = {}, placement[4] = {};
    bool twoColour = false;
    PixelBufferInfo* info = nullptr;
    void* bitmap = nullptr;
    double micros[2] = {};
    int32_t sources[2] = {};
    uint32_t levels[2][2] = {};
    for (int call = 0; call < 2; ++call) {
        const auto start = std::chrono::steady_clock::now();
        // The second pass overwrites the bitmap, its description and the sizes, so those printed
        // below are from the repeat. Times, sources and levels are kept per call.
        bitmap = Request(plugin, file, options, outSize, placement, &twoColour, &info);
        micros[call] = std::chrono::duration<double, std::micro>(
                           std::chrono::steady_clock::now() - start).count();
        // A failure in either pass ends the loop with a null pointer, which the check below turns
        // into exit code 1.
        if (bitmap == nullptr || info == nullptr) break;
        sources[call] = plugin.GetLastBitmapSource(file.c_str(), levels[call]);
    }
    int rc = 0;
    if (bitmap == nullptr || info == nullptr) {
        std::fprintf(stderr, "vlmview: the request returned no bitmap\n");
        rc = 1;
    } else {
        std::printf("bitmap:     %u x %u, stride %d, %s, two-colour %s\n", info->width,
                    info->height, info->stride, FormatName(info->pixelFormat),
                    twoColour ? "yes" : "no");
        if (options.clip) {
            std::printf("full size:  %.3f x %.3f\n", outSize[0], outSize[1]);
            std::printf("placement:  %.3f %.3f %.3f %.3f\n", placement[0], placement[1],
                        placement[2], placement[3]);
        }
        // Names the source of the first call, since the repeat is expected to come from the cache
        // and would hide where the pixels were read.
        std::string path = SourceName(sources[0], levels[0]);
        if (sources[1] != kSourceCachedSlot) path += " (the repeat was not a cache hit)";
        std::printf("served by:  %s\n", path.c_str());
        std::printf("first call: %.1f us, second call (cache hit): %.1f us\n", micros[0],
                    micros[1]);
        if (!options.output.empty()) {
#ifdef _WIN32
            // As a Windows host does: GDI+ encodes the bitmap object itself.
            std::string how;
            const bool written = vlmview::SaveWithGdiplus(bitmap, *info, options.output, &how);
#else
            const std::string how = "PNG";
            // The channel count and the converted pixels both derive from the same pixel format,
            // so the writer's layout matches the data it gets.
            const bool written = vlmview::WritePng(
                options.output, info->width, info->height, ViewChannels(info->pixelFormat),
                ToViewPixels(*info, ViewChannels(info->pixelFormat)));
#endif
            if (!written) {
                std::fprintf(stderr, "vlmview: cannot write %s\n", options.output.c_str());
                rc = 1;
            } else {
                std::printf("written:    %s (%s)\n", options.output.c_str(), how.c_str());
            }
        }
    }
    // The file's resources go last, after the bitmap and `info` have been printed and written out.
    plugin.FreeBitmap(file.c_str());
    return rc;
}

void Usage() {
    std::fprintf(stderr,
                 "usage: vlmview [--plugin PATH] [--set KEY=VALUE]... [--stretch | --stretch-minmax]\n"
                 "               [--nodata] [--nearest] COMMAND\n"
                 "  --stretch         high-bit-depth bands stretched between their 2nd and 98th\n"
                 "                    percentiles (--set VelmoGDALExtStretchHighBitDepth=1);\n"
                 "                    --stretch-minmax between minimum and maximum (=2)\n"
                 "  --nodata          nodata and masked pixels transparent\n"
                 "                    (--set VelmoGDALExtTransparentNoData=1)\n"
                 "  --nearest         direct reads at a reduced scale sample the nearest pixel\n"
                 "                    instead of averaging (--set VelmoGDALExtDirectReadResampling=0)\n"
                 "  filters      print the built-in and dynamic filter strings\n"
                 "  info FILE    print what the exports tell of FILE\n"
                 "  render FILE [--display WxH] [--clip X,Y,W,H] [--no-wait] [--during-build]\n"
                 "              [-o OUT.png]\n"
                 "               request a bitmap at a display size and write it as PNG;\n"
                 "               --during-build: one request while the pyramid builds too\n"
                 "  serve FILE... [--port N]\n"
                 "               the interactive viewer at http://127.0.0.1:N/ (N picked when\n"
                 "               not given); pans and zooms through the exports\n");
}

// True when standard output is a pipe whose reader has gone, as when the
// output is piped into `head`: the pipe then reports an error condition to
// poll(); on Windows the C runtime reports the failed write as EPIPE.
bool StdoutReaderGone() {
#ifdef _WIN32
    // Relies on errno from the flush that has just failed, so this must be called straight after
    // it.
    return errno == EPIPE;
#else
    pollfd out{};
    out.fd = 1;
    out.events = POLLOUT;
    // POLLERR is reported even though only POLLOUT was asked for, and the zero timeout makes the
    // call return at once.
    return poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
#endif
}

// A reader that stops early ends the job quietly: the output it did not want
// is no failure, and dying of SIGPIPE would fail a caller's pipeline.
int FinishOutput(int rc) {
    // The flush brings out failures of text still in the buffer; ferror catches those of earlier
    // writes.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return rc;
    if (StdoutReaderGone()) return rc;
    std::fprintf(stderr, "vlmview: cannot write to standard output\n");
    // A command's own failure code is kept; only a success becomes 1.
    return rc == 0 ? 1 : rc;
}

}  // namespace

int main(int argc, char** argv) {
    // Takes the character encoding from the environment. LC_NUMERIC stays at "C", so sscanf and
    // printf use a point for decimals; with a decimal comma, "--clip 1,2,3,4" could be read as
    // starting with 1.2.
    std::setlocale(LC_CTYPE, "");
#ifdef SIGPIPE
    // Writes to a closed pipe then fail with EPIPE instead of killing us.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::string pluginPath = DefaultPluginPath();
    std::vector<std::string> args;
    RenderOptions render;
    // A long, so that the parsed number can be checked against 0 to 65535 before it is narrowed to
    // uint16_t for Serve.
    long port = 0;
    // Options may stand before or after the command, as whatever matches no branch lands in
    // `args`. An option missing its value does so too: "render a.tif -o" leaves three arguments
    // and ends in the usage text.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) {
                Usage();
                return 2;
            }
        } else if (arg == "--display" && i + 1 < argc) {
            // Both numbers are required, joined by a lowercase x as in "1024x768".
            if (std::sscanf(argv[++i], "%fx%f", &render.display[0], &render.display[1]) != 2) {
                Usage();
                return 2;
            }
        } else if (arg == "--clip" && i + 1 < argc) {
            // The clip flag is set only when all four numbers were read.
            render.clip = std::sscanf(argv[++i], "%f,%f,%f,%f", &render.clipArea[0],
                                      &render.clipArea[1], &render.clipArea[2],
                                      &render.clipArea[3]) == 4;
            if (!render.clip) {
                Usage();
                return 2;
            }
        } else if (arg == "-o" && i + 1 < argc) {
            render.output = argv[++i];
        } else if (arg == "--no-wait") {
            render.wait = false;
        } else if (arg == "--during-build") {
            render.duringBuild = true;
        } else if (arg == "--plugin" && i + 1 < argc) {
            pluginPath = argv[++i];
        } else if (arg == "--stretch" || arg == "--stretch-minmax") {
            // Written without the mutex, as the plug-in is not loaded yet. The shorthands and
            // --set fill the same map, so the later one on the command line wins.
            Settings()[L"VelmoGDALExtStretchHighBitDepth"] = arg == "--stretch" ? L"1" : L"2";
        } else if (arg == "--nodata") {
            Settings()[L"VelmoGDALExtTransparentNoData"] = L"1";
        } else if (arg == "--nearest") {
            Settings()[L"VelmoGDALExtDirectReadResampling"] = L"0";
        } else if (arg == "--set" && i + 1 < argc) {
            const std::string kv = argv[++i];
            // Splits at the first equals sign: "A=b=c" sets A to "b=c", and "A=" sets an empty
            // value.
            const auto eq = kv.find('=');
            if (eq == std::string::npos) {
                Usage();
                return 2;
            }
            Settings()[Widen(kv.substr(0, eq))] = Widen(kv.substr(eq + 1));
        } else {
            args.push_back(arg);
        }
    }
    if (args.empty()) {
        Usage();
        return 2;
    }
#ifdef _WIN32
    // Bitmap objects are GDI+'s: GDI+ runs before the first and after the last.
    vlmview::GdiplusSession gdiplus;
#endif
    // Declared after the GDI+ session, so on Windows it is destroyed before it: locals go in
    // reverse order.
    Plugin plugin;
    if (!plugin.Load(pluginPath)) return 1;
    // Hands over the callback that answers the library's settings, so it comes before any command
    // uses the exports. CloseExtDll below is its counterpart.
    plugin.InitExtDll(VLM_APIVERSION, &HostProperty);
    // Stays 2 for an unknown command or a wrong number of arguments.
    int rc = 2;
    if (args[0] == "filters") {
        rc = Filters(plugin);
    } else if (args[0] == "info" && args.size() == 2) {
        rc = Info(plugin, args[1], Widen(args[1]));
    } else if (args[0] == "render" && args.size() == 2) {
        rc = Render(plugin, Widen(args[1]), render);
#ifndef VLM_NO_VIEWER_SERVER
    } else if (args[0] == "serve" && args.size() >= 2) {
        rc = Serve(plugin, std::vector<std::string>(args.begin() + 1, args.end()),
                   static_cast<uint16_t>(port));
#endif
    } else {
        Usage();
    }
    plugin.CloseExtDll();
    return FinishOutput(rc);
}
