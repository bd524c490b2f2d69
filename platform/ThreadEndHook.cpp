// The hook every library thread runs as it ends, shared by both systems'
// thread implementations.
#include <atomic>

#include "platform/Thread.h"

namespace vlm {
namespace {
std::atomic<void (*)()> threadEndHook{nullptr};
}  // namespace

void SetThreadEndHook(void (*hook)()) { threadEndHook.store(hook); }

namespace detail {
void RunThreadEndHook() {
    if (void (*hook)() = threadEndHook.load()) hook();
}
}  // namespace detail

}  // namespace vlm
