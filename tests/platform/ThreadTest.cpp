// Threads started through the platform layer: the end hook runs on the
// thread itself, after its body, once per thread.
#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vlm {
namespace {

// Records what a thread-end hook sees through shared atomics: the thread body sets flags,
// CountingHook reads them, and each test reads the totals only after Join. The thread_local flag
// shows that the hook ran on the body's own thread, since another thread would see its own copy,
// still false. The hook setting outlives a test, so each test sets it before starting threads.
std::atomic<int> hookRuns{0};
std::atomic<bool> bodyDoneBeforeHook{false};
std::atomic<bool> bodyDone{false};
thread_local bool onBodyThread = false;
std::atomic<int> hookOnBodyThread{0};

void CountingHook() {
    ++hookRuns;
    if (bodyDone.load()) bodyDoneBeforeHook = true;
    if (onBodyThread) ++hookOnBodyThread;
}

TEST(ThreadEndHook, RunsOnEachThreadAfterItsBody) {
    SetThreadEndHook(&CountingHook);
    hookRuns = 0;
    hookOnBodyThread = 0;
    {
        std::unique_ptr<Thread> thread = Thread::Start(
            [] {
                onBodyThread = true;
                bodyDone = true;
            },
            /*lowerPriority=*/false, "vlm-test");
        ASSERT_NE(thread, nullptr);
        thread->Join();
    }
    EXPECT_EQ(hookRuns.load(), 1);
    EXPECT_TRUE(bodyDoneBeforeHook.load());
    EXPECT_EQ(hookOnBodyThread.load(), 1) << "the hook frees the ending thread's own state";

    std::vector<std::unique_ptr<Thread>> threads;
    for (int i = 0; i < 3; ++i)
        threads.push_back(Thread::Start([] { onBodyThread = true; }, /*lowerPriority=*/true));
    for (auto& thread : threads) thread->Join();
    // The counters are not reset after the first part, so one earlier run plus three here gives 4.
    EXPECT_EQ(hookRuns.load(), 4);
    EXPECT_EQ(hookOnBodyThread.load(), 4);
    SetThreadEndHook(nullptr);
}

TEST(ThreadEndHook, NoneSetIsNoCall) {
    SetThreadEndHook(nullptr);
    hookRuns = 0;
    std::unique_ptr<Thread> thread = Thread::Start([] {}, /*lowerPriority=*/false);
    ASSERT_NE(thread, nullptr);
    thread->Join();
    EXPECT_EQ(hookRuns.load(), 0);
}

}  // namespace
}  // namespace vlm
