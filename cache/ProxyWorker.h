// The background worker that builds the proxy pyramid of every registered
// image, one after another, on one thread at lowered priority. It exists only
// while some registered image still waits for its pyramid.
#pragma once

#include <functional>

namespace vlm {

class ImageCache;

// Starts the worker unless one is running. Requires the registry lock.
void StartWorker();
// Waits until the worker has ended; for tear-down and tests. Takes the
// registry lock only to pick up the thread handle.
void JoinWorker();

namespace detail {
// Test hooks around each proxy job, run on the worker with the entry's lock
// held: before the build starts (it may throw, as a failing build would) and
// once the build has returned, before the pyramid is published.
struct ProxyJobHooks {
    std::function<void(ImageCache&)> beforeBuild;
    std::function<void(ImageCache&)> afterBuild;
};
void SetProxyJobHooks(ProxyJobHooks hooks);
// One entry's job; the caller holds the entry's lock.
void ProxyJob(ImageCache& entry);
// How many times a build that throws is tried before the entry is served
// without a pyramid.
inline constexpr int kMaxBuildAttempts = 3;
}  // namespace detail

}  // namespace vlm
