// The work queue: every unit runs once (in runs of consecutive units a
// worker takes at once), the first failure stops the rest,
// an exception reaches the caller, helpers pause while a host read runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proxy/ForegroundReads.h"
#include "proxy/WorkQueue.h"

namespace vlm {
namespace {

TEST(WorkQueue, EveryUnitRunsOnceOnWorkersOfTheGivenCount) {
    // take: units a worker takes at once, which it then runs itself.
    struct Case {
        size_t workers, units, take;
    };
    const Case cases[] = {{1, 5, 1}, {4, 1, 1}, {4, 100, 1}, {3, 0, 1},
                          {0, 3, 1}, {4, 100, 7}, {3, 10, 20}, {2, 5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, " + std::to_string(c.units) +
                     " units, " + std::to_string(c.take) + " a take");
        std::vector<std::atomic<int>> runs(c.units);
        std::vector<std::atomic<size_t>> workerOf(c.units);
        std::atomic<bool> workerInRange{true};
        WorkQueueOptions options;
        options.unitsPerTake = c.take;
        EXPECT_TRUE(RunWorkQueue(
            c.workers, c.units,
            [&](size_t worker, size_t unit) {
                if (worker >= std::max<size_t>(c.workers, 1)) workerInRange.store(false);
                ++runs[unit];
                workerOf[unit].store(worker);
                return true;
            },
            options));
        EXPECT_TRUE(workerInRange.load());
        const size_t take = std::max<size_t>(c.take, 1);
        for (size_t u = 0; u < c.units; ++u) {
            EXPECT_EQ(runs[u].load(), 1) << "unit " << u;
            if (u % take != 0) {
                EXPECT_EQ(workerOf[u].load(), workerOf[u - 1].load()) << "unit " << u;
            }
        }
    }
}

TEST(WorkQueue, WorkersRunAtOnceEachWithItsOwnIndex) {
    // Four units that each wait until all four have started: only four
    // workers at once get past it.
    constexpr size_t kWorkers = 4;
    std::mutex mutex;
    std::condition_variable arrived;
    size_t started = 0;
    std::vector<int> seen(kWorkers, 0);
    EXPECT_TRUE(RunWorkQueue(kWorkers, kWorkers, [&](size_t worker, size_t) {
        std::unique_lock<std::mutex> lock(mutex);
        ++seen[worker];
        ++started;
        arrived.notify_all();
        // Waiting releases the mutex so that the other units can start. No worker can take a
        // second unit before all four have arrived, which is why each index is seen exactly once.
        // A queue with fewer threads would hang here.
        arrived.wait(lock, [&] { return started == kWorkers; });
        return true;
    }));
    for (size_t k = 0; k < kWorkers; ++k) EXPECT_EQ(seen[k], 1) << "worker " << k;
}

TEST(WorkQueue, AFailedUnitStopsTheUnitsAfterIt) {
    // Also the units its worker has taken with it.
    for (const size_t take : {1, 4}) {
        SCOPED_TRACE(std::to_string(take) + " a take");
        std::vector<int> runs(10, 0);
        WorkQueueOptions options;
        options.unitsPerTake = take;
        EXPECT_FALSE(RunWorkQueue(
            1, 10,
            [&](size_t, size_t unit) {
                ++runs[unit];
                return unit != 1;
            },
            options));
        EXPECT_EQ(runs, (std::vector<int>{1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
}

TEST(WorkQueue, ACancelStopsTheWorkAsAFailureDoes) {
    std::vector<int> runs(10, 0);
    WorkQueueOptions options;
    // Turns true once unit 5 has run, so the queue must ask again before unit 6. Every unit
    // reports success, so the false result comes from the cancel alone.
    options.cancelled = [&] { return runs[5] != 0; };
    EXPECT_FALSE(RunWorkQueue(
        1, 10,
        [&](size_t, size_t unit) {
            ++runs[unit];
            return true;
        },
        options));
    EXPECT_EQ(runs, (std::vector<int>{1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));
}

TEST(WorkQueue, TheFirstExceptionReachesTheCallerAfterTheHelpersEnded) {
    // Unit 0 throws; the units other workers hold meanwhile end only once it
    // has, so the exception must wait for them.
    std::mutex mutex;
    std::condition_variable threw;
    bool thrown = false;
    int running = 0;
    try {
        RunWorkQueue(4, 1000, [&](size_t, size_t unit) -> bool {
            std::unique_lock<std::mutex> lock(mutex);
            if (unit == 0) {
                // Set under the lock, so a unit that arrives after the notification sees it and
                // does not wait. The throw then releases the mutex, which the woken units need to
                // finish.
                thrown = true;
                threw.notify_all();
                throw std::runtime_error("unit 0");
            }
            ++running;
            threw.wait(lock, [&] { return thrown; });
            --running;
            return true;
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "unit 0");
        std::lock_guard<std::mutex> lock(mutex);
        // Units use the mutex and counters on this stack frame, so none may still be running when
        // the exception arrives.
        EXPECT_EQ(running, 0) << "a helper still ran";
    }
}

TEST(WorkQueue, HelpersTakeNoUnitWhileAHostReadRuns) {
    // 99 is no worker's index, so a unit that never ran would show.
    std::vector<size_t> takenBy(50, 99);
    WorkQueueOptions options;
    options.pauseForHostReads = true;
    {
        // The read belongs to the thread that calls the queue. If that thread paused as well, the
        // read could never end and the call would hang.
        const ForegroundRead read;
        EXPECT_TRUE(RunWorkQueue(
            4, takenBy.size(),
            [&](size_t worker, size_t unit) {
                takenBy[unit] = worker;
                return true;
            },
            options));
    }
    EXPECT_EQ(takenBy, std::vector<size_t>(50, 0)) << "the calling thread alone";
}

TEST(WorkQueue, NoUnitStartsWhileAnotherThreadReadsForTheHost) {
    std::atomic<int> taken{0}, duringRead{0};
    WorkQueueOptions options;
    options.pauseForHostReads = true;
    // Declared outside the block because the queue finishes only after the read has ended; joining
    // inside would wait forever.
    std::thread queue;
    {
        const ForegroundRead read;
        queue = std::thread([&] {
            EXPECT_TRUE(RunWorkQueue(
                4, 50,
                [&](size_t, size_t) {
                    ++taken;
                    if (ForegroundReadActive()) ++duringRead;
                    return true;
                },
                options));
        });
        // Held back before its first unit: the calling thread waits too.
        while (ForegroundWaiters() == 0) std::this_thread::yield();
        // Checked only once a thread is known to be waiting; before that, zero units could just
        // mean that the queue had not started.
        EXPECT_EQ(taken.load(), 0);
    }
    queue.join();
    EXPECT_EQ(taken.load(), 50);
    EXPECT_EQ(duringRead.load(), 0);
}

}  // namespace
}  // namespace vlm
