// The DLL's own file: GetModuleHandleExW from an address inside the library,
// then GetModuleFileNameW, in UTF-8 (the form GDAL takes names in); a library
// pinned for the process.
#include "platform/ModulePath.h"

#include <windows.h>

#include <vector>

namespace vlm {

std::string ModuleFileName() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&ModuleFileName), &module)) {
        return std::string();
    }
    // Longer than MAX_PATH is possible with long-path support: grow until
    // the whole name fits instead of taking a truncated one.
    std::vector<wchar_t> name(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return std::string();
        if (length < name.size()) break;
        if (name.size() >= 32768) return std::string();
        name.resize(name.size() * 2);
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, name.data(), -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return std::string();
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name.data(), -1, &out[0], bytes, nullptr, nullptr);
    out.resize(static_cast<size_t>(bytes) - 1);
    return out;
}

bool KeepLibraryLoaded(const std::string& fileName) {
    if (fileName.empty()) return false;
    const std::wstring name(fileName.begin(), fileName.end());  // an ASCII base name
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, name.c_str(), &module) != FALSE;
}

std::string ModuleFolderOf(const std::string& fileName) {
    const auto separator = fileName.find_last_of("\\/");
    if (separator == std::string::npos) return std::string();
    return fileName.substr(0, separator + 1);
}

char PreferredSeparator() { return '\\'; }
char SearchListSeparator() { return ';'; }

ScopedLibrarySearchFolder::ScopedLibrarySearchFolder(const std::string& folder) {
    if (folder.empty()) return;
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, folder.c_str(), -1,
                                          nullptr, 0);
    if (units <= 0) return;
    std::vector<wchar_t> wide(static_cast<size_t>(units));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, folder.c_str(), -1, wide.data(), units);
    // The host may have a folder of its own set: keep it for afterwards.
    std::vector<wchar_t> previous(32768);
    const DWORD length = GetDllDirectoryW(static_cast<DWORD>(previous.size()), previous.data());
    if (length > 0 && length < previous.size()) {
        previous_.assign(previous.data(), length);
        hadPrevious_ = true;
    }
    set_ = SetDllDirectoryW(wide.data()) != FALSE;
}

ScopedLibrarySearchFolder::~ScopedLibrarySearchFolder() {
    if (set_) SetDllDirectoryW(hadPrevious_ ? previous_.c_str() : nullptr);
}

}  // namespace vlm
