// Threads on Windows: CreateThread, with THREAD_PRIORITY_BELOW_NORMAL set by
// the thread itself for lowered priority, and otherwise its creator's
// priority; each holds a reference to this module until it ends.
#include "platform/Thread.h"

#include <windows.h>

#include <string>
#include <utility>

namespace vlm {

struct Thread::Impl {
    HANDLE handle = nullptr;
    DWORD id = 0;
};

namespace {

struct StartArguments {
    std::function<void()> body;
    int priority = THREAD_PRIORITY_NORMAL;
    std::wstring name;
    // The reference to this module the thread gives back as it ends.
    HMODULE module = nullptr;
};

// SetThreadDescription exists from Windows 10 1607 on; looked up so the
// library still loads on systems without it.
void NameCurrentThread(const std::wstring& name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return;
    auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    if (set != nullptr) set(GetCurrentThread(), name.c_str());
}

DWORD WINAPI ThreadEntry(LPVOID parameter) {
    std::unique_ptr<StartArguments> arguments(static_cast<StartArguments*>(parameter));
    if (!arguments->name.empty()) NameCurrentThread(arguments->name);
    if (arguments->priority != THREAD_PRIORITY_NORMAL)
        SetThreadPriority(GetCurrentThread(), arguments->priority);
    try {
        arguments->body();
    } catch (...) {
        // Nothing may leave a thread's entry function.
    }
    detail::RunThreadEndHook();
    // Nothing of this module may run once its reference is given back: the
    // arguments go first, then the reference and the thread together.
    HMODULE module = arguments->module;
    arguments.reset();
    if (module != nullptr) FreeLibraryAndExitThread(module, 0);
    return 0;
}

}  // namespace

std::unique_ptr<Thread> Thread::Start(std::function<void()> body, bool lowerPriority,
                                      const char* name) {
    auto impl = std::make_unique<Impl>();
    auto arguments = std::make_unique<StartArguments>();
    arguments->body = std::move(body);
    // A new Windows thread starts at normal priority; taking the creator's
    // keeps the background build's own helper threads as low as the build,
    // as a Linux thread inherits its creator's nice value.
    const int creatorPriority = GetThreadPriority(GetCurrentThread());
    arguments->priority = lowerPriority ? THREAD_PRIORITY_BELOW_NORMAL
                          : creatorPriority == THREAD_PRIORITY_ERROR_RETURN ? THREAD_PRIORITY_NORMAL
                                                                             : creatorPriority;
    if (name != nullptr) {
        // Thread names are plain ASCII here.
        for (const char* p = name; *p != '\0' && arguments->name.size() < 15; ++p)
            arguments->name.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    }
    // Taken here, on a thread running inside the library, so that the module
    // cannot go between the thread's creation and its first instruction.
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(&ThreadEntry), &module) == FALSE) {
        return nullptr;
    }
    arguments->module = module;
    impl->handle = CreateThread(nullptr, 0, &ThreadEntry, arguments.get(), 0, &impl->id);
    if (impl->handle == nullptr) {
        FreeLibrary(module);
        return nullptr;
    }
    arguments.release();  // the thread owns them now
    return std::unique_ptr<Thread>(new Thread(std::move(impl)));
}

Thread::Thread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void Thread::Join() {
    if (impl_ && impl_->handle != nullptr && impl_->id != GetCurrentThreadId())
        WaitForSingleObject(impl_->handle, INFINITE);
}

void Thread::Detach() {
    if (impl_ && impl_->handle != nullptr) {
        CloseHandle(impl_->handle);
        impl_->handle = nullptr;
    }
}

bool StaticsMayWaitForThreads() { return false; }

Thread::~Thread() {
    Join();
    if (impl_ && impl_->handle != nullptr) CloseHandle(impl_->handle);
}

namespace detail {
int CurrentThreadNice() { return -GetThreadPriority(GetCurrentThread()); }
}  // namespace detail

}  // namespace vlm
