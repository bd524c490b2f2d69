// The viewer's API over the plug-in: the file list with sizes and
// georeferencing, the pyramid state, and views as PNG with the exports'
// outputs in response headers. Requests for one image are serialised, since
// the plug-in expects one host thread per image at a time.
#include "ViewerServer.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <mutex>
#include <optional>

#include "HttpServer.h"
#include "Plugin.h"
#include "PngWriter.h"
#include "WebAssets.h"

namespace vlmview {
namespace {

using http::Request;
using http::Response;
using http::TextResponse;

// HostProperty looks settings up by exact key, so these spellings must match what the library asks
// for. The values are stored as decimal text, such as "1".
constexpr const wchar_t* kStretchKey = L"VelmoGDALExtStretchHighBitDepth";
constexpr const wchar_t* kNoDataKey = L"VelmoGDALExtTransparentNoData";
constexpr const wchar_t* kResamplingKey = L"VelmoGDALExtDirectReadResampling";

// Largest bitmap side the page may ask for; its canvas is far smaller.
constexpr double kMaxBitmapSide = 8192.0;

// Lives at namespace scope because a signal handler receives no context pointer. Nothing here sets
// it back to false, so one signal ends serving for good.
std::atomic<bool> stopRequested{false};

// Does nothing but an atomic store, since a signal handler may interrupt any code and must not
// lock, allocate or print. Server::Run gets the same flag and ends on it.
void OnSignal(int) { stopRequested.store(true); }

// One registered image. Serve fills in everything but the lock before the server starts, and the
// handlers only read those fields afterwards, so they need no lock for them. The mutex makes the
// struct immovable, which is why images are held through unique_ptr.
struct Image {
    std::string path;
    // The path in wide characters, which is how the exports identify the image. It must stay the
    // same string from DoInitBitmap to FreeBitmap.
    std::wstring name;
    float size[2] = {};
    bool georeferenced = false;
    double transform[6] = {};
    std::mutex lock;  // one request at a time per image
};

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    // The unsigned type matters: as a signed char, a byte of 0x80 or more would be negative, pass
    // the test for less than 0x20 and be escaped as a control character.
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Seventeen significant digits let a double be read back exactly, which the georeferencing
// transform needs. The price is long output, for example 0.10000000000000001 for 0.1.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Comma-separated list for the response headers. Nine significant digits are enough to restore a
// float exactly; the values -0.5, -0.5, 1024 and 768 give "-0.5,-0.5,1024,768".
std::string Floats(const float* values, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        char text[32];
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(values[i]));
        out += text;
    }
    return out;
}

// A finite number in the query within [low, high]; nothing otherwise.
std::optional<double> QueryNumber(const Request& request, const char* name, double low,
                                  double high) {
    const auto it = request.query.find(name);
    // An empty value must be caught here: strtod would stop at once on the terminating zero and
    // the text would pass as the number 0.
    if (it == request.query.end() || it->second.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(it->second.c_str(), &end);
    // The whole text has to be consumed, so "12px" fails at the p. strtod also accepts "nan" and
    // "inf"; NaN would slip through both range comparisons, hence the separate finite test.
    if (*end != '\0' || !std::isfinite(value) || value < low || value > high) return std::nullopt;
    return value;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Answers the requests for Serve. Up to eight worker threads call Handle on the same object at
// once, so it holds only references and changes no member; both the plug-in and the image list
// must outlive it.
class Viewer {
public:
    Viewer(Plugin& plugin, std::vector<std::unique_ptr<Image>>& images)
        : plugin_(plugin), images_(images) {}

    // Exact matches on the path come first, and the rest is looked up among the built-in web
    // assets. An unknown path under /api/ therefore ends as a plain 404.
    Response Handle(const Request& request) {
        if (request.path == "/") return Asset("/index.html");
        if (request.path == "/api/files") return Files();
        if (request.path == "/api/state") return State(request);
        if (request.path == "/api/view") return View(request);
        if (request.path == "/api/settings") return ChangeSettings(request);
        return Asset(request.path);
    }

private:
    static Response Asset(const std::string& path) {
        const WebAsset* asset = FindWebAsset(path);
        if (asset == nullptr) return TextResponse(404, "not found");
        Response response;
        response.contentType = asset->contentType;
        // Assigned with an explicit size because asset data may contain zero bytes, at which a C
        // string would end.
        response.body.assign(reinterpret_cast<const char*>(asset->data), asset->size);
        return response;
    }

    // Only the images given on the command line, by their position there.
    Image* Find(const Request& request) const {
        // With three images the accepted range is 0 to 2. With none the upper bound is -1, so no
        // index passes and the vector is never accessed.
        const std::optional<double> index =
            QueryNumber(request, "file", 0, static_cast<double>(images_.size()) - 1);
        // QueryNumber accepts fractions, so 1.5 is refused here rather than cut down to image 1.
        if (!index || *index != std::floor(*index)) return nullptr;
        return images_[static_cast<size_t>(*index)].get();
    }

    // A display setting as the host answers it now; `absent` when it gives none.
    static int CurrentSetting(const wchar_t* key, int absent = 0) {
        // Takes the settings mutex itself. The mutex is not recursive, so this and SettingsJson
        // must not be called while the caller already holds it.
        std::lock_guard<std::mutex> guard(SettingsMutex());
        const auto it = Settings().find(key);
        if (it == Settings().end()) return absent;
        return static_cast<int>(std::wcstol(it->second.c_str(), nullptr, 10));
    }

    // The display settings as JSON members: stretch, nodata and resampling
    // (the library averages when the host gives no value).
    static std::string SettingsJson() {
        return "\"stretch\":" + std::to_string(CurrentSetting(kStretchKey)) +
               ",\"nodata\":" + std::to_string(CurrentSetting(kNoDataKey)) +
               ",\"resampling\":" + std::to_string(CurrentSetting(kResamplingKey, 1));
    }

    // Takes no image lock: it reads only the path, size and georeferencing stored at start-up and
    // never calls the plug-in. The id it hands out is the position in the list, which Find expects
    // back as "file".
    Response Files() const {
        std::string body = "{" + SettingsJson() + ",\"files\":[";
        for (size_t i = 0; i < images_.size(); ++i) {
            const Image& image = *images_[i];
            if (i > 0) body += ',';
            body += "{\"id\":" + std::to_string(i) + ",\"name\":" + JsonString(BaseName(image.path)) +
                    ",\"width\":" + Number(image.size[0]) + ",\"height\":" + Number(image.size[1]) +
                    ",\"georeferenced\":" + (image.georeferenced ? "true" : "false") +
                    ",\"transform\":[";
            for (int k = 0; k < 6; ++k) body += (k > 0 ? "," : "") + Number(image.transform[k]);
            body += "]}";
        }
        body += "]}";
        Response response;
        response.contentType = "application/json";
        response.body = body;
        return response;
    }

    // The library reads the display settings when an image is registered:
    // each image is freed and registered again to take the new ones.
    Response ChangeSettings(const Request& request) const {
        // An empty result means either that the parameter is absent or that its value is unusable.
        // The check below tells the two apart.
        const auto stretch = QueryNumber(request, "stretch", 0, 2);
        const auto nodata = QueryNumber(request, "nodata", 0, 1);
        const auto resampling = QueryNumber(request, "resampling", 0, 1);
        // Each one given must be one of its whole values.
        const auto bad = [&request](const char* name, const std::optional<double>& v) {
            // A parsed value is bad when it has a fraction, such as stretch=1.5. An unparsed one
            // is bad only if the parameter was present, such as stretch=3, which is out of range;
            // a setting left out stays as it is.
            return v ? *v != std::floor(*v) : request.query.count(name) != 0;
        };
        if (bad("stretch", stretch) || bad("nodata", nodata) || bad("resampling", resampling))
            return TextResponse(400, "bad setting");
        {
            // The guard covers only the map update and is released before the images are
            // registered again. The library reads the settings through HostProperty, which takes
            // this same mutex, so holding it during DoInitBitmap could deadlock.
            std::lock_guard<std::mutex> guard(SettingsMutex());
            if (stretch) Settings()[kStretchKey] = std::to_wstring(static_cast<int>(*stretch));
            if (nodata) Settings()[kNoDataKey] = std::to_wstring(static_cast<int>(*nodata));
            if (resampling)
                Settings()[kResamplingKey] = std::to_wstring(static_cast<int>(*resampling));
        }
        bool ok = true;
        for (const auto& image : images_) {
            // Waits for a view of this image to finish before freeing it, as View reads the
            // bitmap's pixels under the same lock.
            std::lock_guard<std::mutex> guard(image->lock);
            plugin_.FreeBitmap(image->name.c_str());
            // The call stands to the left of && so that it runs for each image even after an
            // earlier one failed. In the other order, one failure would leave the remaining images
            // freed but not registered.
            ok = plugin_.DoInitBitmap(image->name.c_str()) != nullptr && ok;
        }
        if (!ok) return TextResponse(500, "an image did not register again");
        Response response;
        response.contentType = "application/json";
        response.body = "{" + SettingsJson() + "}";
        return response;
    }

    // Reports the library's state number unchanged, for the page to interpret. Progress stays 0 if
    // the export writes nothing to it.
    Response State(const Request& request) const {
        Image* image = Find(request);
        if (image == nullptr) return TextResponse(404, "no such file");
        float progress = 0.0f;
        const int32_t state = plugin_.GetProxyState(image->name.c_str(), &progress);
        Response response;
        response.contentType = "application/json";
        response.body = "{\"state\":" + std::to_string(state) +
                        ",\"progress\":" + Number(progress) + "}";
        return response;
    }

    // Checks the request, gets the bitmap and copies its pixels under the image's lock, then
    // encodes and answers without the lock. Encoding works on the copy alone, so another request
    // for the same image need not wait for it.
    Response View(const Request& request) const {
        Image* image = Find(request);
        if (image == nullptr) return TextResponse(404, "no such file");
        const auto seenWidth = QueryNumber(request, "sw", 1, 1e7);
        const auto seenHeight = QueryNumber(request, "sh", 1, 1e7);
        if (!seenWidth || !seenHeight) return TextResponse(400, "bad display size");
        const bool full = request.query.count("full") != 0;
        const float seen[2] = {static_cast<float>(*seenWidth), static_cast<float>(*seenHeight)};
        // Starts as the whole image, so that the size limit below also applies to a full view, for
        // which no clip is read from the query.
        float clip[4] = {0.0f, 0.0f, image->size[0], image->size[1]};
        if (!full) {
            const char* names[4] = {"x", "y", "w", "h"};
            for (int i = 0; i < 4; ++i) {
                const auto value = QueryNumber(request, names[i], -1e9, 1e9);
                // The clip may start at a negative position or reach past the image; only its
                // magnitude is limited here.
                if (!value) return TextResponse(400, "bad clip");
                clip[i] = static_cast<float>(*value);
            }
        }
        // The bitmap is the clip at the read scale, which never exceeds 1.
        const double scaleX = std::min(1.0, *seenWidth / std::max(1.0f, image->size[0]));
        // An image 10000 wide shown at sw=1000 has scale 0.1, so a clip 20000 wide makes 2000
        // pixels and passes. At sw=10000 the scale is 1 and a clip 9000 wide is refused. The lower
        // bound of 1 on the image size prevents division by zero, and the absolute value keeps a
        // negative clip size from evading the limit.
        const double scaleY = std::min(1.0, *seenHeight / std::max(1.0f, image->size[1]));
        if (std::fabs(clip[2]) * scaleX > kMaxBitmapSide ||
            std::fabs(clip[3]) * scaleY > kMaxBitmapSide)
            return TextResponse(400, "view too large");

        float fullSize[2] = {}, placement[4] = {};
        bool twoColour = false, trailing = false;
        PixelBufferInfo* info = nullptr;
        int32_t source = kSourceNone;
        uint32_t level[2] = {};
        PixelBufferInfo described{};
        std::vector<uint8_t> pixels;
        int channels = 3;
        double micros = 0.0;
        {
            // The clock starts after the lock is taken, so the reported time covers the export
            // call alone, without waiting for other requests, pixel conversion or PNG encoding.
            std::lock_guard<std::mutex> guard(image->lock);
            const auto start = std::chrono::steady_clock::now();
            void* bitmap =
                full ? plugin_.GetFullBitmap(image->name.c_str(), nullptr, false, seen, fullSize,
                                             &twoColour, &info, &trailing)
                     : plugin_.ExtractImageRect(image->name.c_str(), nullptr, false, seen, clip,
                                                fullSize, placement, &twoColour, &info, &trailing);
            micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                               start).count();
            if (bitmap == nullptr || info == nullptr) return TextResponse(404, "no bitmap");
            // Asked before the lock is released, since another request for this image could
            // replace what the library remembers as the last source.
            source = plugin_.GetLastBitmapSource(image->name.c_str(), level);
            // This copies the description, not the pixels: scan0 still points into the bitmap.
            // Past this block only the width, height and pixel format may be used.
            described = *info;
            // The bitmap stays valid only until the next request for this image.
            channels = ViewChannels(described.pixelFormat);
            pixels = ToViewPixels(described, channels);
        }
        // GetFullBitmap has no placement output, so it is filled in here to give the page the same
        // header for both exports.
        if (full) {
            // The whole image: the bitmap spans it at its own scale.
            placement[0] = placement[1] = -0.5f;
            placement[2] = fullSize[0];
            placement[3] = fullSize[1];
        }
        // Stored, not compressed: over loopback sending the bytes costs a few
        // milliseconds, deflating them a hundred.
        const std::vector<uint8_t> png =
            EncodePng(described.width, described.height, channels, pixels, 0);
        if (png.empty()) return TextResponse(500, "PNG encoding failed");

        const char* sourceName = source == kSourceCachedSlot     ? "cached"
                                 : source == kSourcePyramidLevel ? "level"
                                 : source == kSourceDirectRead   ? "direct"
                                                                 : "unknown";
        char timeText[32];
        std::snprintf(timeText, sizeof timeText, "%.1f", micros);
        std::fprintf(stderr, "vlmview: %s %s %ux%u from %s in %s us\n",
                     full ? "GetFullBitmap" : "ExtractImageRect", BaseName(image->path).c_str(),
                     described.width, described.height, SourceName(source, level).c_str(),
                     timeText);
        Response response;
        response.contentType = "image/png";
        response.body.assign(png.begin(), png.end());
        // The bitmap's own size in pixels. It can be smaller than the full size or the placement,
        // so the page needs all three to draw the view to scale.
        const float bitmapSize[2] = {static_cast<float>(described.width),
                                     static_cast<float>(described.height)};
        response.headers = {
            {"X-Vlm-Export", full ? "GetFullBitmap" : "ExtractImageRect"},
            {"X-Vlm-Placement", Floats(placement, 4)},
            {"X-Vlm-Full-Size", Floats(fullSize, 2)},
            {"X-Vlm-Bitmap-Size", Floats(bitmapSize, 2)},
            {"X-Vlm-Source", sourceName},
            {"X-Vlm-Level", source == kSourcePyramidLevel
                                ? std::to_string(level[0]) + "x" + std::to_string(level[1])
                                : ""},
            {"X-Vlm-Pixel-Format", FormatName(described.pixelFormat)},
            {"X-Vlm-Two-Colour", twoColour ? "1" : "0"},
            {"X-Vlm-Time-Us", timeText},
        };
        return response;
    }

    Plugin& plugin_;
    std::vector<std::unique_ptr<Image>>& images_;
};

}  // namespace

// Registers the images, serves them until a signal arrives and frees them again. Returns 0 after a
// normal stop, and 1 when an image cannot be opened or the port cannot be bound.
int Serve(Plugin& plugin, const std::vector<std::string>& files, uint16_t port) {
    std::vector<std::unique_ptr<Image>> images;
    int rc = 0;
    for (const std::string& path : files) {
        bool seen = false;
        // A path given twice is kept once. Two entries would have separate locks for the same
        // plug-in image, defeating the serialisation, and would free it twice at the end. The
        // comparison is by exact text, so "a.tif" and "./a.tif" count as different.
        for (const auto& image : images) seen = seen || image->path == path;
        if (seen) continue;
        auto image = std::make_unique<Image>();
        image->path = path;
        image->name = Widen(path);
        if (plugin.DoInitBitmap(image->name.c_str()) == nullptr) {
            std::fprintf(stderr, "vlmview: cannot open %s\n", path.c_str());
            rc = 1;
            // Leaves the loop rather than the function, so that the images registered so far are
            // still freed below. The failed one was never added to the list.
            break;
        }
        plugin.GetImageSize(image->name.c_str(), image->size);
        image->georeferenced = plugin.GetPos(image->name.c_str(), &image->transform[0],
                                             &image->transform[1], &image->transform[2],
                                             &image->transform[3], &image->transform[4],
                                             &image->transform[5]);
        images.push_back(std::move(image));
    }
    http::Server server;
    if (rc == 0 && !server.Listen(port)) {
        std::fprintf(stderr, "vlmview: cannot listen on 127.0.0.1:%u\n", port);
        rc = 1;
    }
    if (rc == 0) {
        struct sigaction action {};
        // The handlers are installed only once the port is bound. Until then SIGINT and SIGTERM
        // keep the action they had, so a slow registration can still be interrupted.
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        // Prints the port actually bound, which differs from the argument when that is 0.
        std::printf("vlmview: serving %zu image%s at http://127.0.0.1:%u/\n", images.size(),
                    images.size() == 1 ? "" : "s", server.Port());
        // Standard output is usually fully buffered when it goes to a pipe or file; without the
        // flush, a program waiting for this line to learn the port would not see it while the
        // server runs.
        std::fflush(stdout);
        Viewer viewer(plugin, images);
        server.Run([&](const Request& request) { return viewer.Handle(request); }, stopRequested,
                   8);
        std::printf("vlmview: stopped\n");
    }
    // Reached on success and on each failure alike, and it needs the plug-in still loaded, so the
    // caller must not unload it before Serve returns.
    for (const auto& image : images) plugin.FreeBitmap(image->name.c_str());
    return rc;
}

}  // namespace vlmview
