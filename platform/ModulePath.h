// The file name of the shared library (or executable) that holds this code.
#pragma once

#include <string>

namespace vlm {

// Absolute path of the module this code was linked into (on Windows found
// from an address inside it, so the DLL's own name, not the host's), as a narrow
// (UTF-8) string; empty when the system cannot tell.
std::string ModuleFileName();

// `fileName` up to and including its last separator (POSIX: '/'; Windows:
// '\\' or '/'); empty when it has none.
std::string ModuleFolderOf(const std::string& fileName);

// The separator the system writes between folders: '/' on POSIX, '\\' on Windows.
char PreferredSeparator();
// The separator between folders of a search list such as GDAL_DRIVER_PATH:
// ':' on POSIX, ';' on Windows.
char SearchListSeparator();

// Keeps the loaded library `fileName` (a base name such as libgdal-32.dll)
// in the process until it ends, whoever unloads it; true when it is kept.
// Windows: pinned (GetModuleHandleExW with GET_MODULE_HANDLE_EX_FLAG_PIN), so
// that what it takes once per load (thread-local storage indexes, which it
// never gives back) is taken once per process. POSIX: nothing to do, since
// this library is never unmapped and keeps the libraries it links with it.
bool KeepLibraryLoaded(const std::string& fileName);

// For the object's lifetime, libraries loaded by name are looked up in
// `folder` too (SetDllDirectoryW on Windows; the previous setting is put back
// afterwards). Nothing on POSIX, where a plug-in's own dependencies are found
// through its run path.
class ScopedLibrarySearchFolder {
public:
    explicit ScopedLibrarySearchFolder(const std::string& folder);
    ~ScopedLibrarySearchFolder();
    ScopedLibrarySearchFolder(const ScopedLibrarySearchFolder&) = delete;
    ScopedLibrarySearchFolder& operator=(const ScopedLibrarySearchFolder&) = delete;

private:
#if defined(_WIN32)
    // The setting this object replaced, put back by the destructor.
    bool set_ = false;
    std::wstring previous_;
    bool hadPrevious_ = false;
#endif
};

}  // namespace vlm
