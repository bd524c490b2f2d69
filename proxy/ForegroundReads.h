// Host reads in progress, counted process-wide, so that a pyramid build on
// several threads can step back to one while the host waits for a bitmap:
// the build's extra threads would otherwise compete with the host's read for
// the cores, the memory bandwidth and GDAL's block cache.
#pragma once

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

// Returns once no host read is in progress or `stop` says so (looked at
// whenever a read ends or WakeForegroundWaiters is called, and a few times a
// second meanwhile).
void WaitForForegroundReads(const std::function<bool()>& stop);
// Makes every waiter look at its `stop` again.
void WakeForegroundWaiters();

}  // namespace vlm
