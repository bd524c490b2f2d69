// The queue of pyramids to close and the thread that closes them.
#include "cache/BackgroundClose.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "cache/CacheList.h"
#include "platform/Thread.h"

namespace vlm {
namespace {

// The pyramids waiting, and the thread closing them (running while
// `running`). A thread that ended is joined by the next start or at exit.
struct Closer {
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<std::unique_ptr<MapFileProxyBitmap>> waiting;  // mutex
    bool running = false;                                     // mutex
    std::unique_ptr<Thread> thread;                           // mutex
    std::function<void()> hook;                               // mutex

    ~Closer() {
        std::unique_ptr<Thread> last;
        {
            std::lock_guard<std::mutex> guard(mutex);
            last = std::move(thread);
        }
        if (!last) return;
        // As the registry's worker: joined where statics may wait (POSIX, at
        // exit), else left to end on its own, holding the library loaded.
        if (StaticsMayWaitForThreads()) {
            last->Join();
        } else {
            last->Detach();
        }
    }
};

Closer& TheCloser() {
    static Closer closer;
    return closer;
}

// Closes `pyramid`; builds that waited for temporary disk are then tried again.
void Close(std::unique_ptr<MapFileProxyBitmap> pyramid) {
    pyramid->Close();
    pyramid.reset();
    detail::NoteTempSpaceFreed();
}

void CloserMain() {
    Closer& closer = TheCloser();
    for (;;) {
        std::unique_ptr<MapFileProxyBitmap> next;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> guard(closer.mutex);
            if (closer.waiting.empty()) {
                closer.running = false;
                closer.idle.notify_all();
                return;
            }
            next = std::move(closer.waiting.front());
            closer.waiting.pop_front();
            hook = closer.hook;
        }
        if (hook) hook();
        Close(std::move(next));
    }
}

}  // namespace

void CloseInBackground(std::unique_ptr<MapFileProxyBitmap> pyramid) {
    if (!pyramid) return;
    // A pyramid without files (an image too small for one) closes at once.
    if (!pyramid->HoldsFiles()) {
        pyramid->Close();
        return;
    }
    Closer& closer = TheCloser();
    {
        std::lock_guard<std::mutex> guard(closer.mutex);
        closer.waiting.push_back(std::move(pyramid));
        if (closer.running) return;
        // The thread that ran before has left the loop: joining it is brief.
        if (closer.thread) {
            closer.thread->Join();
            closer.thread.reset();
        }
        closer.thread = Thread::Start(&CloserMain, /*lowerPriority=*/false, "vlm-close");
        closer.running = closer.thread != nullptr;
        if (closer.running) return;
        pyramid = std::move(closer.waiting.back());
        closer.waiting.pop_back();
    }
    Close(std::move(pyramid));
}

void WaitForBackgroundCloses() {
    Closer& closer = TheCloser();
    std::unique_ptr<Thread> ended;
    {
        std::unique_lock<std::mutex> guard(closer.mutex);
        closer.idle.wait(guard, [&] { return !closer.running; });
        ended = std::move(closer.thread);
    }
    // Its loop is over: the thread itself is gone once joined.
    if (ended) ended->Join();
}

namespace detail {

void SetBackgroundCloseHook(std::function<void()> hook) {
    Closer& closer = TheCloser();
    std::lock_guard<std::mutex> guard(closer.mutex);
    closer.hook = std::move(hook);
}

}  // namespace detail
}  // namespace vlm
