// Host reads in progress, counted process-wide, so that a pyramid build
// steps back while the host waits for a bitmap: its threads would otherwise
// compete with the host's read for the cores, the memory bandwidth and
// GDAL's block cache.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace vlm {

// Marks a host read for its lifetime. Thread-safe; reads may nest and overlap.
class ForegroundRead {
public:
    ForegroundRead();
    ~ForegroundRead();
    ForegroundRead(const ForegroundRead&) = delete;
    ForegroundRead& operator=(const ForegroundRead&) = delete;
};

// Whether some host read is in progress.
bool ForegroundReadActive();

// Whether the calling thread itself marks a host read: a build it runs must
// not wait for that read's end.
bool ThisThreadReadsForTheHost();

// Returns once no host read is in progress, `stop` says so (looked at
// whenever a read ends or WakeForegroundWaiters is called, and a few times a
// second meanwhile) or `longest` has passed.
void WaitForForegroundReads(
    const std::function<bool()>& stop,
    std::chrono::milliseconds longest = std::chrono::milliseconds::max());
// Makes every waiter look at its `stop` again.
void WakeForegroundWaiters();
// How many threads WaitForForegroundReads holds back now.
size_t ForegroundWaiters();

}  // namespace vlm
