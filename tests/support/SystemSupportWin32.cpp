// Test helpers on Windows: environment and current folder of the process,
// LoadLibraryW, thread descriptions, FindFirstFileW over the temporary folder.
#include "support/SystemSupport.h"

#include "cache/BackgroundClose.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace vlmtest {
namespace fs = std::filesystem;

const char* const kTempFolderVariable = "TMP";
const char* const kSeparator = "\\";
const char* const kSearchListSeparator = ";";
const char* const kCloseExtDllSymbol = "?CloseExtDll@@YAXXZ";

namespace {

// Converts in two passes, first for the size and then for the text. Length -1 makes both include
// the terminator: "abc" needs 4 units, and an empty string 1. The result is built from the
// pointer, so it ends at that terminator and does not contain it. A failed conversion gives an
// empty string.
std::wstring WideOf(const std::string& utf8) {
    const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    if (units <= 0) return std::wstring();
    std::vector<wchar_t> out(static_cast<size_t>(units));
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), units);
    return std::wstring(out.data());
}

// The reverse of WideOf, with the same two passes and the same terminator handling; the size is
// counted in bytes, so one wide character may need several.
std::string Utf8Of(const std::wstring& wide) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::vector<char> out(static_cast<size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, out.data(), bytes, nullptr, nullptr);
    return std::string(out.data());
}

// Proxy files the system names in `folder`, with whether a level holds each.
template <typename Visit>
void ForEachProxyFile(const std::string& folder, Visit visit) {
    std::wstring base = WideOf(folder);
    // Adds a separator only where one is missing, because `base` is used both for the search
    // pattern and as the front of each found path; the search returns bare file names.
    if (!base.empty() && base.back() != L'\\' && base.back() != L'/') base += L'\\';
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((base + L"GDA*").c_str(), &found);
    // A missing folder and a folder without a match both end here, so `visit` is not called and
    // the callers count 0.
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring path = base + found.cFileName;
        // A live level shares its file for reading only, so asking for the
        // right to delete it fails while the level exists.
        HANDLE probe = CreateFileW(path.c_str(), DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // The probe asks for the right to delete but deletes nothing. Whatever the reason for a
        // failed open, the file counts as held. A successful probe is closed before `visit` runs,
        // so it does not get in the way of later use of the file.
        const bool held = probe == INVALID_HANDLE_VALUE;
        if (!held) CloseHandle(probe);
        visit(held);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

}  // namespace

// Reads the C runtime's copy of the environment, one of the two that SetEnvironment writes.
std::optional<std::string> GetEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void SetEnvironment(const char* name, const char* value) {
    // Both the runtime's copy and the process's block: GetTempPathW reads the latter.
    _putenv_s(name, value != nullptr ? value : "");
    // A null value deletes the variable from the process's block; the empty string passed to
    // _putenv_s above does the same for the runtime's copy.
    SetEnvironmentVariableA(name, value);
}

ScopedTempFolderVariable::ScopedTempFolderVariable(const std::string& folder)
    : previous_(GetEnvironment(kTempFolderVariable)) {
    SetEnvironment(kTempFolderVariable, folder.c_str());
}

ScopedTempFolderVariable::~ScopedTempFolderVariable() {
    // When the variable did not exist before, null is passed and it is removed instead of
    // restored.
    SetEnvironment(kTempFolderVariable, previous_ ? previous_->c_str() : nullptr);
}

std::string CurrentFolder() {
    std::vector<wchar_t> buffer(32768);
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    // On success the length excludes the terminator; if the buffer is too small, the call returns
    // the size it needs. A result of at least the buffer's size therefore means that no path was
    // written.
    if (length == 0 || length >= buffer.size()) return std::string();
    return Utf8Of(std::wstring(buffer.data(), length));
}

bool ChangeFolder(const std::string& folder) {
    return SetCurrentDirectoryW(WideOf(folder).c_str()) != FALSE;
}

// Builds names from the process id, the tick count and a counter that goes on across calls: prefix
// "t" in process 12 at tick 500 gives "t12-500-1" first. The counter keeps names apart when two
// calls fall within the same tick.
std::string MakeUniqueTempFolder(const std::string& prefix) {
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) return std::string();
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string name = prefix + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(GetTickCount()) + "-" + std::to_string(++counter);
        const fs::path path = base / fs::u8path(name);
        // create_directory returns false for a folder that already exists, so only a folder made
        // by this very call is returned. Every other outcome moves on to the next name, and after
        // 1000 attempts the result is empty.
        if (fs::create_directory(path, error)) return path.u8string();
    }
    return std::string();
}

std::string ExecutableFolder() {
    std::vector<wchar_t> name(32768);
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    // A path that does not fit is cut and the buffer's size returned, so a length equal to that
    // size is treated as failure.
    if (length == 0 || length >= name.size()) return std::string();
    std::string text = Utf8Of(std::wstring(name.data(), length));
    // Accepts either separator and keeps the last one: in "C:\t\a.exe" it is at index 4, so the
    // first 5 characters, "C:\t\", remain. With no separator, npos + 1 wraps to 0 and the result
    // is empty.
    return text.substr(0, text.find_last_of("\\/") + 1);
}

void* OpenLibrary(const std::string& path) {
    // The flag makes the loader look for the library's own dependencies beside the library instead
    // of beside the test program; it needs an absolute path. The library stays loaded because its
    // reference is not given back here, so this handle must not go to UnloadLibrary.
    return LoadLibraryExW(WideOf(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void* LoadLibraryAsHost(const std::string& path) {
    // Loads just as OpenLibrary does; the difference is that the caller gives this reference back
    // with UnloadLibrary.
    return LoadLibraryExW(WideOf(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

bool UnloadLibrary(void* library) {
    return library != nullptr && FreeLibrary(static_cast<HMODULE>(library)) != FALSE;
}

bool LibraryLoaded(const std::string& path) {
    // GetModuleHandleW adds no reference, so unlike the POSIX version there is nothing to release.
    return GetModuleHandleW(WideOf(path).c_str()) != nullptr;
}

void* LibrarySymbol(void* library, const char* name) {
    if (library == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string CurrentThreadName() {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time, so the program still starts on a system whose kernel32.dll does not
    // export the function; the name is then reported as empty.
    auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (get == nullptr) return std::string();
    PWSTR description = nullptr;
    if (FAILED(get(GetCurrentThread(), &description)) || description == nullptr)
        return std::string();
    const std::string name = Utf8Of(description);
    // The system allocates the description and the caller must free it, so it is copied into
    // `name` first.
    LocalFree(description);
    return name;
}

size_t ThreadsNamed(const std::string& name) {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    // A thread snapshot covers the whole system whatever process id is passed, which is why the
    // loop filters by owner.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (get == nullptr || snapshot == INVALID_HANDLE_VALUE) return 0;
    size_t count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        // The limited right is enough to read a description. A thread that has ended since the
        // snapshot may no longer open and is then skipped.
        HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        PWSTR description = nullptr;
        if (SUCCEEDED(get(thread, &description)) && description != nullptr) {
            count += Utf8Of(description) == name ? 1 : 0;
            LocalFree(description);
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return count;
}

size_t ProxyFilesIn(const std::string& folder) {
    // Pyramids of freed images are closed off the freeing thread: once they are.
    vlm::WaitForBackgroundCloses();
    size_t count = 0;
    // Counts the files that are not held, the ones left behind; OpenProxyFiles counts the others
    // from the same walk.
    ForEachProxyFile(folder, [&](bool held) { count += held ? 0 : 1; });
    return count;
}

size_t OpenProxyFiles(const std::string& folder) {
    // Pyramids of freed images are closed off the freeing thread: once they are.
    vlm::WaitForBackgroundCloses();
    size_t count = 0;
    ForEachProxyFile(folder, [&](bool held) { count += held ? 1 : 0; });
    return count;
}

}  // namespace vlmtest
