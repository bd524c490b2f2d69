// The work queue: a shared unit counter, a failure flag, the first exception.
#include "proxy/WorkQueue.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Thread.h"
#include "proxy/ForegroundReads.h"

namespace vlm {

bool RunWorkQueue(size_t workers, size_t unitCount,
                  const std::function<bool(size_t worker, size_t unit)>& unit,
                  const WorkQueueOptions& options) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::exception_ptr error;  // errorMutex
    const auto cancelled = [&] { return options.cancelled && options.cancelled(); };
    const size_t run = std::max<size_t>(1, options.unitsPerTake);
    const auto work = [&](size_t worker) {
        // The units this worker has taken and not yet run: [own, ownEnd).
        size_t own = 0, ownEnd = 0;
        // A worker with units of its own waits for a host read to end even
        // when the queue is empty.
        const auto stop = [&] {
            return failed.load() || cancelled() || (own == ownEnd && next.load() >= unitCount);
        };
        try {
            for (;;) {
                if (options.pauseForHostReads) {
                    if (worker != 0)
                        WaitForForegroundReads(stop);
                    else if (!ThisThreadReadsForTheHost())
                        WaitForForegroundReads(stop, kLongestCallerPause);
                }
                if (failed.load()) return;
                if (cancelled()) {
                    failed.store(true);
                    return;
                }
                if (own == ownEnd) {
                    own = next.fetch_add(run);
                    if (own >= unitCount) return;
                    ownEnd = std::min(unitCount, own + run);
                }
                if (!unit(worker, own++)) {
                    failed.store(true);
                    return;
                }
            }
        } catch (...) {
            std::lock_guard<std::mutex> guard(errorMutex);
            if (!error) error = std::current_exception();
            failed.store(true);
        }
    };
    const size_t threads = std::min(workers, unitCount);
    std::vector<std::unique_ptr<Thread>> helpers;
    for (size_t k = 1; k < threads; ++k) {
        std::unique_ptr<Thread> helper =
            Thread::Start([&work, k] { work(k); }, /*lowerPriority=*/false, options.threadName);
        if (helper) helpers.push_back(std::move(helper));
    }
    work(0);
    // Helpers still held back by a host read have nothing left to do.
    if (options.pauseForHostReads) WakeForegroundWaiters();
    for (std::unique_ptr<Thread>& helper : helpers) helper->Join();
    if (error) std::rethrow_exception(error);
    return !failed.load();
}

}  // namespace vlm
