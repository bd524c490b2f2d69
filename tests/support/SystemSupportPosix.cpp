// Test helpers on POSIX: setenv, getcwd/chdir, mkdtemp, dlopen, /proc.
#include "support/SystemSupport.h"

#include "cache/BackgroundClose.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vlmtest {
namespace fs = std::filesystem;

const char* const kTempFolderVariable = "TMPDIR";
const char* const kSeparator = "/";
const char* const kSearchListSeparator = ":";
const char* const kCloseExtDllSymbol = "_Z11CloseExtDllv";

// Copies the value, so the result stays valid after a later SetEnvironment changes the variable. A
// variable that is unset gives nullopt, while one set to nothing gives an empty string; the scope
// below depends on telling them apart.
std::optional<std::string> GetEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void SetEnvironment(const char* name, const char* value) {
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedTempFolderVariable::ScopedTempFolderVariable(const std::string& folder)
    : previous_(GetEnvironment(kTempFolderVariable)) {
    SetEnvironment(kTempFolderVariable, folder.c_str());
}

ScopedTempFolderVariable::~ScopedTempFolderVariable() {
    // An empty previous_ means the variable did not exist before, so null is passed and the
    // variable is removed again instead of being left behind with an empty value.
    SetEnvironment(kTempFolderVariable, previous_ ? previous_->c_str() : nullptr);
}

std::string CurrentFolder() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

bool ChangeFolder(const std::string& folder) { return chdir(folder.c_str()) == 0; }

std::string MakeUniqueTempFolder(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp overwrites the six X characters in place, so the string must be writable, and
    // afterwards `pattern` itself holds the created folder's path.
    if (mkdtemp(pattern.data()) == nullptr) return std::string();
    return pattern;
}

std::string ExecutableFolder() {
    char path[PATH_MAX] = {};
    // readlink writes no terminator and returns the length, so the string is built from exactly
    // `n` characters.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    std::string text(path, static_cast<size_t>(n));
    // Keeps everything up to and including the last slash: "/opt/t/tests" has it at index 6, so
    // the first 7 characters, "/opt/t/", are returned.
    return text.substr(0, text.rfind('/') + 1);
}

void* OpenLibrary(const std::string& path) {
    // RTLD_NODELETE keeps the library mapped even if its handle is closed later.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

void* LoadLibraryAsHost(const std::string& path) {
    // Without RTLD_NODELETE, unlike OpenLibrary, so the last dlclose can really unload the library
    // and run its exit code.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

bool UnloadLibrary(void* library) { return library != nullptr && dlclose(library) == 0; }

bool LibraryLoaded(const std::string& path) {
    // RTLD_NOLOAD never loads anything: it returns a handle only if the library is already there.
    // That handle adds a reference, which must be given back or the check itself would keep the
    // library loaded.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

void* LibrarySymbol(void* library, const char* name) {
    return library != nullptr ? dlsym(library, name) : nullptr;
}

std::string CurrentThreadName() {
    std::ifstream comm("/proc/thread-self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

size_t ThreadsNamed(const std::string& name) {
    size_t count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        // A thread may end between the listing and this open; its name then reads as empty and it
        // does not match a non-empty `name`. Linux keeps at most 15 characters of a thread's name,
        // so a longer `name` matches nothing.
        std::ifstream comm(task.path() / "comm");
        std::string taskName;
        std::getline(comm, taskName);
        count += taskName == name ? 1 : 0;
    }
    return count;
}

size_t ProxyFilesIn(const std::string& folder) {
    // Pyramids of freed images are closed off the freeing thread: once they are.
    vlm::WaitForBackgroundCloses();
    size_t count = 0;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty range and so a count of
    // 0. rfind with position 0 tests for the prefix only.
    for (const auto& entry : fs::directory_iterator(folder, error))
        count += entry.path().filename().string().rfind("GDALExt", 0) == 0 ? 1 : 0;
    return count;
}

size_t OpenProxyFiles(const std::string& folder) {
    // Pyramids of freed images are closed off the freeing thread: once they are.
    vlm::WaitForBackgroundCloses();
    size_t count = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(fd.path(), error).string();
        // Linux still shows the old path, followed by " (deleted)", for a file that was unlinked
        // while open, so nameless files are counted too. The added slash keeps "/tmp/ab/x" from
        // matching folder "/tmp/a". The links hold resolved paths, so a `folder` reached through a
        // symbolic link matches nothing.
        count += !error && target.rfind(folder + "/", 0) == 0 ? 1 : 0;
    }
    return count;
}

}  // namespace vlmtest
