// A joinable thread that can run below the normal scheduling priority.
#pragma once

#include <functional>
#include <memory>

namespace vlm {

class Thread {
public:
    // Starts `body` on a new thread named `name` (at most 15 characters
    // show); with `lowerPriority` the thread runs at a lowered scheduling
    // priority (THREAD_PRIORITY_BELOW_NORMAL on Windows) so that it does not
    // compete with the host's interactive threads; otherwise at its creator's
    // priority. Null when the thread cannot be created.
    //
    // The thread keeps the library that holds this code loaded while it runs
    // and lets go of it as its very last act, so that a host unloading the
    // library meanwhile returns at once and no code runs in an unmapped
    // library: on Windows the creator takes a reference to the module, which
    // the thread gives back with FreeLibraryAndExitThread; on POSIX the
    // library is linked never to be unmapped once loaded (-z nodelete).
    static std::unique_ptr<Thread> Start(std::function<void()> body, bool lowerPriority,
                                         const char* name = nullptr);

    // Waits for the thread to end; the destructor does so too.
    void Join();
    // Lets the thread run to its end without anyone waiting for it; the
    // object then holds nothing and its destructor does not wait.
    void Detach();
    ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    struct Impl;

private:
    explicit Thread(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A function every thread started here runs as its body ends, on that
// thread: the raster library keeps per-thread state (its error context and
// thread-local options) that it frees only when told to on Windows, where a
// plain thread's end does not reach it. Set once at start-up; null for none.
void SetThreadEndHook(void (*hook)());

// Whether statics of this library may wait for its threads as they are
// destroyed. POSIX: yes, since they go at process exit only (the library is
// never unmapped), before the libraries it uses. Windows: no, since they go
// at the module's last FreeLibrary, under the loader lock that an ending
// thread needs, or at process exit, when the threads are gone already.
bool StaticsMayWaitForThreads();

namespace detail {
// Runs the hook set above, if any (for the implementations' thread entries).
void RunThreadEndHook();

// How far the calling thread's priority lies below normal, larger being
// lower (for tests of the lowered priority): its nice value on POSIX, minus
// its thread priority on Windows (1 at THREAD_PRIORITY_BELOW_NORMAL).
int CurrentThreadNice();
}  // namespace detail

}  // namespace vlm
