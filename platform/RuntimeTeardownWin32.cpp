// What the threads runtime linked into VlmGDAL.dll takes per load, given back
// as the DLL goes. winpthreads keeps one thread-local storage index and a few
// handles (each calling thread's event and duplicated thread handle, its key
// table lock's two semaphores) that its unload never frees: a host loading
// and unloading the DLL ran out of indexes (1,088 a process) and aborted.
//
// The DLL is linked with --wrap=__imp_<name> for the calls below, so every
// call of the DLL's code goes through these functions: they note the indexes
// and the handles the runtime takes and forget those it frees. The last
// function the DLL's unload runs (registered first with atexit) frees what
// is still noted; no code of the DLL runs after it but the runtime's own
// detach callbacks, since each of the DLL's threads holds a reference to it.
// Should one of those free something given back already, it is not freed
// twice: by then the index or handle may be someone else's.
#include <windows.h>

#include <cstdlib>

extern "C" {
extern decltype(&TlsAlloc) __real___imp_TlsAlloc;
extern decltype(&TlsFree) __real___imp_TlsFree;
extern decltype(&CreateEventA) __real___imp_CreateEventA;
extern decltype(&CreateSemaphoreA) __real___imp_CreateSemaphoreA;
extern decltype(&DuplicateHandle) __real___imp_DuplicateHandle;
extern decltype(&CloseHandle) __real___imp_CloseHandle;
}

// libstdc++'s: frees the emergency pool for exceptions it allocates as it
// starts (about 70 KiB), which nothing else frees.
namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace {

// Constant-initialized: the runtime may call in before any constructor runs.
SRWLOCK noteLock = SRWLOCK_INIT;
// Set once what is noted has been given back; from then on nothing more is
// noted, and what is noted is what was given back.
bool givenBack = false;

// Fixed tables: few are noted at once (an index or two; two handles per
// calling thread, two per condition or lock a thread waited on). Beyond
// their size an index or a handle is simply not noted.
template <typename Value, int kCapacity>
struct Noted {
    Value values[kCapacity] = {};
    int count = 0;

    void Add(Value value) {
        if (count < kCapacity) values[count++] = value;
    }
    // True when `value` was noted (and is noted no more).
    bool Remove(Value value) {
        for (int i = 0; i < count; ++i) {
            if (values[i] == value) {
                values[i] = values[--count];
                return true;
            }
        }
        return false;
    }
};

Noted<DWORD, 16> indexes;
Noted<HANDLE, 4096> handles;

void NoteHandle(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    AcquireSRWLockExclusive(&noteLock);
    if (!givenBack) handles.Add(handle);
    ReleaseSRWLockExclusive(&noteLock);
}

DWORD WINAPI NotedTlsAlloc() {
    const DWORD index = __real___imp_TlsAlloc();
    if (index != TLS_OUT_OF_INDEXES) {
        AcquireSRWLockExclusive(&noteLock);
        if (!givenBack) indexes.Add(index);
        ReleaseSRWLockExclusive(&noteLock);
    }
    return index;
}

BOOL WINAPI NotedTlsFree(DWORD index) {
    AcquireSRWLockExclusive(&noteLock);
    const bool freedAlready = indexes.Remove(index) && givenBack;
    ReleaseSRWLockExclusive(&noteLock);
    return freedAlready ? TRUE : __real___imp_TlsFree(index);
}

HANDLE WINAPI NotedCreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                BOOL initialState, LPCSTR name) {
    HANDLE event = __real___imp_CreateEventA(attributes, manualReset, initialState, name);
    NoteHandle(event);
    return event;
}

HANDLE WINAPI NotedCreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initialCount,
                                    LONG maximumCount, LPCSTR name) {
    HANDLE semaphore = __real___imp_CreateSemaphoreA(attributes, initialCount, maximumCount, name);
    NoteHandle(semaphore);
    return semaphore;
}

// Only a thread's duplicate of its own handle is noted (what the runtime
// keeps for a thread that calls into it); the DLL's other duplicates are its
// own code's, closed by it.
BOOL WINAPI NotedDuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess,
                                 LPHANDLE target, DWORD access, BOOL inherit, DWORD options) {
    const BOOL done = __real___imp_DuplicateHandle(sourceProcess, source, targetProcess, target,
                                                   access, inherit, options);
    if (done && target != nullptr && source == GetCurrentThread() &&
        targetProcess == GetCurrentProcess())
        NoteHandle(*target);
    return done;
}

BOOL WINAPI NotedCloseHandle(HANDLE handle) {
    AcquireSRWLockExclusive(&noteLock);
    const bool closedAlready = handles.Remove(handle) && givenBack;
    ReleaseSRWLockExclusive(&noteLock);
    return closedAlready ? TRUE : __real___imp_CloseHandle(handle);
}

// Runs last as the DLL unloads (and as the process ends, when it does no harm).
void GiveBackWhatIsNoted() {
    AcquireSRWLockExclusive(&noteLock);
    for (int i = 0; i < handles.count; ++i) __real___imp_CloseHandle(handles.values[i]);
    for (int i = 0; i < indexes.count; ++i) __real___imp_TlsFree(indexes.values[i]);
    givenBack = true;
    ReleaseSRWLockExclusive(&noteLock);
    __gnu_cxx::__freeres();
}

// Before every other constructor, so that its exit function is the DLL's
// first and runs after every static destructor.
__attribute__((constructor(101))) void RegisterGiveBack() { std::atexit(&GiveBackWhatIsNoted); }

}  // namespace

extern "C" {
decltype(&TlsAlloc) __wrap___imp_TlsAlloc = &NotedTlsAlloc;
decltype(&TlsFree) __wrap___imp_TlsFree = &NotedTlsFree;
decltype(&CreateEventA) __wrap___imp_CreateEventA = &NotedCreateEventA;
decltype(&CreateSemaphoreA) __wrap___imp_CreateSemaphoreA = &NotedCreateSemaphoreA;
decltype(&DuplicateHandle) __wrap___imp_DuplicateHandle = &NotedDuplicateHandle;
decltype(&CloseHandle) __wrap___imp_CloseHandle = &NotedCloseHandle;
}
