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
};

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
}

ForegroundRead::~ForegroundRead() {
    Foreground& foreground = TheForeground();
    std::lock_guard<std::mutex> guard(foreground.mutex);
    if (--foreground.active == 0) foreground.ended.notify_all();
}

bool ForegroundReadActive() {
    Foreground& foreground = TheForeground();
    std::lock_guard<std::mutex> guard(foreground.mutex);
    return foreground.active > 0;
}

void WaitForForegroundReads(const std::function<bool()>& stop) {
    Foreground& foreground = TheForeground();
    std::unique_lock<std::mutex> lock(foreground.mutex);
    // A cancelled build is not announced here; it is seen at the next look.
    while (foreground.active > 0 && !stop()) {
        foreground.ended.wait_for(lock, std::chrono::milliseconds(50));
    }
}

void WakeForegroundWaiters() {
    Foreground& foreground = TheForeground();
    std::lock_guard<std::mutex> guard(foreground.mutex);
    foreground.ended.notify_all();
}

}  // namespace vlm
