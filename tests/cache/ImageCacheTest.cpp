// A cache entry's wait for the end of its pyramid build: woken by the
// worker's change of state, bounded by its deadline.
#include "cache/ImageCache.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vlm {
namespace {

TEST(ImageCacheWait, AWaitEndsWhenTheBuildEnds) {
    ImageCache entry;
    entry.SetProxyState(ProxyState::Building);
    // The waiter says when it is about to wait; the state changes after
    // that, whether or not the wait has begun, and the wait ends either way.
    std::mutex mutex;
    std::condition_variable started;
    bool waiting = false;
    bool ended = false;
    std::thread waiter([&] {
        {
            std::lock_guard<std::mutex> guard(mutex);
            waiting = true;
        }
        started.notify_all();
        ended = entry.WaitWhileBuilding(BuildClock() + 3600LL * 1000000000LL);
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        started.wait(lock, [&] { return waiting; });
    }
    entry.SetProxyState(ProxyState::Ready);
    waiter.join();
    EXPECT_TRUE(ended);
}

TEST(ImageCacheWait, AWaitPastItsDeadlineReturnsWhileTheBuildGoesOn) {
    ImageCache entry;
    entry.SetProxyState(ProxyState::Building);
    EXPECT_FALSE(entry.WaitWhileBuilding(BuildClock() - 1));
    entry.SetProxyState(ProxyState::WithoutPyramid);
    EXPECT_TRUE(entry.WaitWhileBuilding(BuildClock() - 1)) << "no build, no wait";
}

}  // namespace
}  // namespace vlm
