// Chooses the plug-in vlmview loads by default: the installed one first, so
// that an installed (or unpacked, or moved) tree uses its own plug-in.
#include "DefaultPluginPath.h"

#include <filesystem>
#include <system_error>

// VLM_INSTALLED_PLUGIN: the plug-in's installed path relative to the installed
// program's folder (absolute when the libdir was given as absolute).
// VLM_DEFAULT_PLUGIN: the plug-in in the build tree.

#ifdef _WIN32
#include <windows.h>

#include <vector>
#endif

std::string DefaultPluginPath() {
    namespace fs = std::filesystem;
    std::error_code error;
#ifdef _WIN32
    // The program file itself.
    std::vector<wchar_t> name(32768);
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0 || length >= name.size()) error = std::make_error_code(std::errc::io_error);
    const fs::path program(std::wstring(name.data(), length));
#else
    // The program file itself, with symbolic links to it resolved.
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
#endif
    if (!error) {
        const fs::path installed =
            (program.parent_path() / VLM_INSTALLED_PLUGIN).lexically_normal();
        if (fs::is_regular_file(installed, error)) return installed.string();
    }
    return VLM_DEFAULT_PLUGIN;
}
