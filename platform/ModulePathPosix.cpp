// dladdr-based lookup of the module's own file.
#include "platform/ModulePath.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

namespace vlm {

std::string ModuleFileName() {
    Dl_info info{};
    // dladdr reports failure as 0, not -1. The address asked about is this function's own, so the
    // answer names the module holding it.
    if (dladdr(reinterpret_cast<const void*>(&ModuleFileName), &info) == 0 ||
        info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
        return std::string();
    }
    char resolved[PATH_MAX];
    // The loader's name may be relative or go through symbolic links; realpath settles both while
    // the file is still reachable.
    if (realpath(info.dli_fname, resolved) != nullptr) return std::string(resolved);
    return std::string(info.dli_fname);
}

bool KeepLibraryLoaded(const std::string&) { return true; }

std::string ModuleFolderOf(const std::string& fileName) {
    const auto slash = fileName.rfind('/');
    if (slash == std::string::npos) return std::string();
    // Keeping the slash lets a file name be appended directly: "/opt/x/lib.so" gives "/opt/x/".
    return fileName.substr(0, slash + 1);
}

char PreferredSeparator() { return '/'; }
char SearchListSeparator() { return ':'; }

ScopedLibrarySearchFolder::ScopedLibrarySearchFolder(const std::string&) {}
ScopedLibrarySearchFolder::~ScopedLibrarySearchFolder() = default;

}  // namespace vlm
