// What the tests need of the operating system beyond the library's own
// platform layer: environment, current folder, loading the plug-in, threads
// and the traces proxy files leave. One source per system beside this header.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Skips the current test on Windows, saying why it has meaning on POSIX only.
#ifdef _WIN32
#define VLM_POSIX_ONLY(reason) GTEST_SKIP() << "POSIX only: " << (reason)
#else
#define VLM_POSIX_ONLY(reason) static_cast<void>(0)
#endif

namespace vlmtest {

// The separator the system writes between folders, and between the folders
// of a search list: "/" and ":" on POSIX, "\\" and ";" on Windows.
extern const char* const kSeparator;
extern const char* const kSearchListSeparator;

// The variable the system's temporary folder is taken from: TMPDIR on POSIX,
// TMP on Windows (GetTempPathW reads it first).
extern const char* const kTempFolderVariable;

std::optional<std::string> GetEnvironment(const char* name);
// Sets `name` to `value`, or removes it when `value` is null.
void SetEnvironment(const char* name, const char* value);

// Points the temporary folder variable at `folder` for the scope's lifetime.
class ScopedTempFolderVariable {
public:
    explicit ScopedTempFolderVariable(const std::string& folder);
    ~ScopedTempFolderVariable();
    ScopedTempFolderVariable(const ScopedTempFolderVariable&) = delete;
    ScopedTempFolderVariable& operator=(const ScopedTempFolderVariable&) = delete;

private:
    std::optional<std::string> previous_;
};

// The current folder (UTF-8) and a change of it; false when refused.
std::string CurrentFolder();
bool ChangeFolder(const std::string& folder);

// A new folder with a unique name beginning with `prefix` in the system's
// temporary folder; its path (empty on failure).
std::string MakeUniqueTempFolder(const std::string& prefix);

// The folder of the running program, with its trailing separator.
std::string ExecutableFolder();

// A loaded dynamic library (dlopen / LoadLibraryW), kept loaded until the
// process ends so that its code outlives every test that used it.
void* OpenLibrary(const std::string& path);
void* LibrarySymbol(void* library, const char* name);
// A library loaded as a host loads it, to be given back with UnloadLibrary
// (dlclose / FreeLibrary), which returns its result; and whether a library
// of that path is loaded in the process at the moment.
void* LoadLibraryAsHost(const std::string& path);
bool UnloadLibrary(void* library);
bool LibraryLoaded(const std::string& path);
// The name CloseExtDll is exported under: "_Z11CloseExtDllv" on Linux,
// "?CloseExtDll@@YAXXZ" on Windows.
extern const char* const kCloseExtDllSymbol;

// The calling thread's name as the system shows it (empty when none).
std::string CurrentThreadName();
// Threads of this process named `name`.
size_t ThreadsNamed(const std::string& name);

// Both count once every pyramid handed to the closing thread is closed.
// Proxy files in `folder` that a later run could find. POSIX: names
// beginning with "GDALExt" (a live level has none). Windows: files of
// GetTempFileNameW's "GDA" prefix that no live level holds open.
size_t ProxyFilesIn(const std::string& folder);
// Proxy files in `folder` that live levels hold open. POSIX: descriptors of
// this process whose links name the folder; Windows: "GDA*.tmp" files that
// cannot be opened for deletion because a level holds them.
size_t OpenProxyFiles(const std::string& folder);

}  // namespace vlmtest
