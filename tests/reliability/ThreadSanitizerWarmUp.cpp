// Under ThreadSanitizer only: its runtime starts a background thread of its
// own when a program makes its first thread. Making (and joining) one thread
// before main lets tests that compare the process's thread count before and
// after some work (tests/cache/StressTest.cpp) see the same runtime thread
// on both sides, as they do in every other build.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VLM_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VLM_THREAD_SANITIZER 1
#endif

#ifdef VLM_THREAD_SANITIZER
#include <thread>

namespace {
const bool warmedUp = [] {
    std::thread first([] {});
    first.join();
    return true;
}();
}  // namespace
#endif
