// InitExtDll and CloseExtDll.
#include "host/Handshake.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "cache/CacheList.h"
#include "host/RasterStartup.h"
#include "platform/HostSettings.h"

namespace vlm {
namespace {

std::mutex sinkMutex;
std::function<void(const std::string&)> assertionSink;

// A diagnostic only: the handshake goes on after it.
void ReportAssertion(const char* expression, const char* file, int line) {
    char text[256];
    std::snprintf(text, sizeof text, "Assertion failed: %s, file %s, line %d", expression, file,
                  line);
    std::lock_guard<std::mutex> guard(sinkMutex);
    if (assertionSink) {
        assertionSink(text);
    } else {
        std::fprintf(stderr, "%s\n", text);
    }
}

}  // namespace

namespace detail {
void SetAssertionSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> guard(sinkMutex);
    assertionSink = std::move(sink);
}
}  // namespace detail

uint32_t InitExtDll(int32_t apiVersion, HostPropertyCallback callback) {
    if (apiVersion < APIVERSION) ReportAssertion("apiVersion >= APIVERSION", "VlmGDAL", 47);
    SetHostCallback(callback);
    StartRasterLibrary();
    return static_cast<uint32_t>(APIVERSION);
}

void CloseExtDll() {
    // Promptly: the build in progress stops at its next chunk, none other starts.
    CancelEveryBuild();
    WaitForWorker();
    StopRasterLibrary();
}

}  // namespace vlm
