// Threads on POSIX: std::thread with a per-thread nice value for lowered priority.
#include "platform/Thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace vlm {

struct Thread::Impl {
    std::thread thread;
};

namespace {
// Linux applies setpriority with a thread id to that thread alone.
constexpr int kBelowNormalNiceIncrement = 5;

void LowerCurrentThreadPriority() {
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), current + kBelowNormalNiceIncrement);
}
}  // namespace

std::unique_ptr<Thread> Thread::Start(std::function<void()> body, bool lowerPriority,
                                      const char* name) {
    auto impl = std::make_unique<Impl>();
    std::string threadName = name != nullptr ? std::string(name).substr(0, 15) : std::string();
    try {
        impl->thread = std::thread([body = std::move(body), lowerPriority, threadName] {
            // The name shows in debuggers and /proc, so the host's developers
            // can tell the library's thread from their own.
            if (!threadName.empty()) pthread_setname_np(pthread_self(), threadName.c_str());
            if (lowerPriority) LowerCurrentThreadPriority();
            body();
            detail::RunThreadEndHook();
        });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::unique_ptr<Thread>(new Thread(std::move(impl)));
}

Thread::Thread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void Thread::Join() {
    if (impl_ && impl_->thread.joinable() &&
        impl_->thread.get_id() != std::this_thread::get_id())
        impl_->thread.join();
}

void Thread::Detach() {
    if (impl_ && impl_->thread.joinable()) impl_->thread.detach();
}

bool StaticsMayWaitForThreads() { return true; }

Thread::~Thread() {
    Join();
    if (impl_ && impl_->thread.joinable()) impl_->thread.detach();
}

namespace detail {
int CurrentThreadNice() {
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}
}  // namespace detail

}  // namespace vlm
