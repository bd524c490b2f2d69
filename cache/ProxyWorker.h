// The background worker that builds the proxy pyramid of every registered
// image, one after another, on one thread at lowered priority. It exists only
// while some registered image still waits for its pyramid.
#pragma once

namespace vlm {

class ImageCache;

// Starts the worker unless one is running. Requires the registry lock.
void StartWorker();
// Waits until the worker has ended; for tear-down and tests. Takes the
// registry lock only to pick up the thread handle.
void JoinWorker();

namespace detail {
// One entry's job; the caller holds the entry's lock.
void ProxyJob(ImageCache& entry);
// How many times a build that throws is tried before the entry is served
// without a pyramid.
inline constexpr int kMaxBuildAttempts = 3;
}  // namespace detail

}  // namespace vlm
