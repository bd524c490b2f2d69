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

}  // namespace vlm
