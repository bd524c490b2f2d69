// The file name of the shared library (or executable) that holds this code.
#pragma once

#include <string>

namespace vlm {

// Absolute path of the module this code was linked into, as a narrow
// (UTF-8) string; empty when the system cannot tell.
std::string ModuleFileName();

// ModuleFileName() up to and including its last '/'; empty when unknown.
std::string ModuleFolderOf(const std::string& fileName);

}  // namespace vlm
