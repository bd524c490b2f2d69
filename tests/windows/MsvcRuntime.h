// The little a test host built with Microsoft's C++ ABI and no C runtime
// needs: entry point, memory, output, process memory figures and a report of
// any fault that ends the process. Included once, by the host's one source.
#pragma once

#include <windows.h>
#include <psapi.h>
#include <gdiplus.h>

// No C runtime: what the compiler and <gdiplus.h> call on their own.
extern "C" int _fltused = 0;

extern "C" void* __cdecl memset(void* destination, int value, size_t count) {
    auto* bytes = static_cast<volatile unsigned char*>(destination);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(value);
    return destination;
}

extern "C" void* __cdecl memcpy(void* destination, const void* source, size_t count) {
    auto* to = static_cast<volatile unsigned char*>(destination);
    const auto* from = static_cast<const volatile unsigned char*>(source);
    for (size_t i = 0; i < count; ++i) to[i] = from[i];
    return destination;
}

extern "C" int __cdecl memcmp(const void* left, const void* right, size_t count) {
    const auto* a = static_cast<const volatile unsigned char*>(left);
    const auto* b = static_cast<const volatile unsigned char*>(right);
    for (size_t i = 0; i < count; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

void* __cdecl operator new(size_t size) { return HeapAlloc(GetProcessHeap(), 0, size); }
void* __cdecl operator new[](size_t size) { return HeapAlloc(GetProcessHeap(), 0, size); }
void __cdecl operator delete(void* memory) noexcept {
    if (memory != nullptr) HeapFree(GetProcessHeap(), 0, memory);
}
void __cdecl operator delete(void* memory, size_t) noexcept { operator delete(memory); }
void __cdecl operator delete[](void* memory) noexcept { operator delete(memory); }
void __cdecl operator delete[](void* memory, size_t) noexcept { operator delete(memory); }

namespace msvchost {

// printf's few forms, through user32's wvsprintfA (no floating point).
inline void Print(const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    const int length = wvsprintfA(text, format, arguments);
    va_end(arguments);
    DWORD written = 0;
    if (length > 0) WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, nullptr);
}

inline int failures = 0;

#define MSVC_CHECK(condition, ...)                                                       \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            ++msvchost::failures;                                                        \
            msvchost::Print("FAIL line %d: %s: ", __LINE__, #condition);                 \
            msvchost::Print(__VA_ARGS__);                                                \
            msvchost::Print("\n");                                                       \
        }                                                                                \
    } while (0)

// Bytes in use in every heap of the process (GDI+'s objects, the C runtimes'
// heaps, the system's), counted block by block: exact, unlike page counts.
inline SIZE_T HeapBytesInUse() {
    HANDLE heaps[256];
    const DWORD count = GetProcessHeaps(256, heaps);
    SIZE_T total = 0;
    for (DWORD i = 0; i < count && i < 256; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry;
        entry.lpData = nullptr;
        while (HeapWalk(heaps[i], &entry))
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) total += entry.cbData;
        HeapUnlock(heaps[i]);
    }
    return total;
}

// The system's own figure: memory committed to the process (PagefileUsage,
// which Wine fills from the process's private memory; its PrivateUsage is not).
inline SIZE_T PrivateBytes() {
    PROCESS_MEMORY_COUNTERS_EX counters;
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(),
                                 reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                 sizeof counters))
        return 0;
    return counters.PagefileUsage;
}

// A fault nobody handles (an access violation in the plug-in, say) is
// reported with its code, address and module, and fails the run.
inline LONG WINAPI ReportFault(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    HMODULE module = nullptr;
    wchar_t moduleName[MAX_PATH] = L"?";
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(record->ExceptionAddress), &module))
        GetModuleFileNameW(module, moduleName, MAX_PATH);
    char narrow[MAX_PATH * 3] = "?";
    WideCharToMultiByte(CP_UTF8, 0, moduleName, -1, narrow, sizeof narrow, nullptr, nullptr);
    Print("FAIL fault 0x%08lx at %p in %s\n", record->ExceptionCode, record->ExceptionAddress,
          narrow);
    ExitProcess(3);
}

}  // namespace msvchost
