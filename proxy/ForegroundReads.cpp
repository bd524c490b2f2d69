// The count of host reads in progress, with a condition to wait on.
#include "proxy/ForegroundReads.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vlm {
namespace {

struct Foreground {
    std::mutex mutex;
    std::condition_variable ended;
    int active = 0;
    size_t waiters = 0;
};

// The host reads the calling thread marks.
thread_local int readsOfThisThread = 0;

// Never destroyed: a build's threads may still look at it while the process
// runs its static destructors at exit.
Foreground& TheForeground() {
    static Foreground* foreground = new Foreground;
    return *foreground;
}

}  // namespace

ForegroundRead::ForegroundRead() {
    Foreground& foreground = TheForeground();
    std::lock_guard<std::mutex> guard(foreground.mutex);
    ++foreground.active;
    ++readsOfThisThread;
}

ForegroundRead::~ForegroundRead() {
    Foreground& foreground = TheForeground();
    std::lock_guard<std::mutex> guard(foreground.mutex);
    --readsOfThisThread;
    if (--foreground.active == 0) foreground.ended.notify_all();
}

bool ThisThreadReadsForTheHost() { return readsOfThisThread > 0; }

bool ForegroundReadActive() {
    Foreground& foreground = TheForeground();
    std::lock_guard<std::mutex> guard(foreground.mutex);
    return foreground.active > 0;
}

void WaitForForegroundReads(const std::function<bool()>& stop,
                            std::chrono::milliseconds longest) {
    Foreground& foreground = TheForeground();
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(foreground.mutex);
    ++foreground.waiters;
    // A cancelled build is not announced here; it is seen at the next look.
    const auto waited = [&start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    };
    while (foreground.active > 0 && !stop() && waited() < longest) {
        foreground.ended.wait_for(lock, std::chrono::milliseconds(50));
    }
    --foreground.waiters;
}

void WakeForegroundWaiters() {
    Foreground& foreground = TheForeground();
    std::lock_guard<std::mutex> guard(foreground.mutex);
    foreground.ended.notify_all();
}

size_t ForegroundWaiters() {
    Foreground& foreground = TheForeground();
    std::lock_guard<std::mutex> guard(foreground.mutex);
    return foreground.waiters;
}

}  // namespace vlm
