// Work split over threads: a queue of numbered units (bands of rows, blocks)
// taken in turn by the calling thread and helper threads, each worker with
// resources of its own (a dataset handle, a buffer) chosen by its index.
// Used by the pyramid's fill and halvings and by split direct reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace vlm {

struct WorkQueueOptions {
    // No unit starts while a host read is in progress (for the pyramid build;
    // a host read's own split must not wait for itself): helpers wait for
    // the read's end, the calling thread too but at most
    // kLongestCallerPause a unit, so that a host reading without a break
    // still sees the work go on; a calling thread that itself marks a host
    // read does not wait.
    bool pauseForHostReads = false;
    // Looked at before each unit and while helpers pause, from any worker;
    // true stops the work as a failure does. Empty for never.
    std::function<bool()> cancelled;
    // The helper threads' name.
    const char* threadName = "vlm-work";
    // Units a worker takes at once, then runs in order: consecutive units
    // that share work (a block that two bands of rows cut) are then done by
    // one worker, which finds it in its own handle's cache.
    size_t unitsPerTake = 1;
};

inline constexpr std::chrono::milliseconds kLongestCallerPause{1000};

// Runs unit(worker, u) for every u in [0, unitCount) on up to `workers`
// threads: the calling thread is worker 0, helpers 1 .. workers - 1 are
// started at the caller's priority (one that cannot be started leaves its
// share to the others), and each worker takes the next unit (the next
// `unitsPerTake`) until none is left. The first failure wins: once a unit
// returns false or throws, or `cancelled` says so, no further unit starts
// (not even one its worker had taken). Returns once every helper has
// ended: true when every unit ran and returned true; the exception of the
// first unit that threw is rethrown then.
bool RunWorkQueue(size_t workers, size_t unitCount,
                  const std::function<bool(size_t worker, size_t unit)>& unit,
                  const WorkQueueOptions& options = {});

}  // namespace vlm
