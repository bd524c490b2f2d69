// The DLL's own file: GetModuleHandleExW from an address inside the library,
// then GetModuleFileNameW, in UTF-8 (the form GDAL takes names in).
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

std::string ModuleFolderOf(const std::string& fileName) {
    const auto separator = fileName.find_last_of("\\/");
    if (separator == std::string::npos) return std::string();
    return fileName.substr(0, separator + 1);
}

}  // namespace vlm
