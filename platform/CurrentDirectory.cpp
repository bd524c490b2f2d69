// The scoped switch of the current directory, built on each system's
// GetCurrentFolder and SetCurrentFolder.
#include "platform/CurrentDirectory.h"

namespace vlm {

ScopedCurrentFolder::ScopedCurrentFolder(const wchar_t* folder) {
    if (GetCurrentFolder(oldCurrentFolder_, kPathCapacity) == 0) return;
    switched_ = SetCurrentFolder(folder);
}

ScopedCurrentFolder::~ScopedCurrentFolder() {
    if (switched_) SetCurrentFolder(oldCurrentFolder_);
}

}  // namespace vlm
