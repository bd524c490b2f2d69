// Chooses the plug-in vlmview loads by default: the installed one first, so
// that an installed (or unpacked, or moved) tree uses its own plug-in.
#include "DefaultPluginPath.h"

#include <filesystem>
#include <system_error>

// VLM_INSTALLED_PLUGIN: the plug-in's installed path relative to the installed
// program's folder (absolute when the libdir was given as absolute).
// VLM_DEFAULT_PLUGIN: the plug-in in the build tree.

std::string DefaultPluginPath() {
    namespace fs = std::filesystem;
    std::error_code error;
    // The program file itself, with symbolic links to it resolved.
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        const fs::path installed =
            (program.parent_path() / VLM_INSTALLED_PLUGIN).lexically_normal();
        if (fs::is_regular_file(installed, error)) return installed.string();
    }
    return VLM_DEFAULT_PLUGIN;
}
