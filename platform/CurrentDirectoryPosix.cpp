// Current directory and full paths with getcwd and chdir; names cross to the
// system as exact UTF-8.
#include "platform/CurrentDirectory.h"

#include <unistd.h>

#include <cwchar>

#include "platform/NameConversion.h"

namespace vlm {

bool IsPathSeparator(wchar_t c) { return c == L'/'; }

bool IsRootedName(const wchar_t* name) { return name != nullptr && name[0] == L'/'; }

const wchar_t* FilePartOf(const wchar_t* name) {
    const wchar_t* lastSlash = std::wcsrchr(name, L'/');
    return lastSlash != nullptr ? lastSlash + 1 : name;
}

size_t GetCurrentFolder(wchar_t* folder, size_t capacity) {
    if (folder == nullptr || capacity == 0) return 0;
    folder[0] = L'\0';
    char narrow[kNarrowNameCapacity];
    if (getcwd(narrow, sizeof narrow) == nullptr || narrow[0] != '/') return 0;
    if (!WideNameFromUtf8(narrow, folder, capacity)) return 0;
    return std::wcslen(folder);
}

bool SetCurrentFolder(const wchar_t* folder) {
    char narrow[kNarrowNameCapacity];
    if (folder == nullptr || folder[0] == L'\0' ||
        !ExactUtf8NameFromWide(folder, narrow, sizeof narrow)) {
        return false;
    }
    return chdir(narrow) == 0;
}

size_t GetFullPathOf(const wchar_t* fileName, wchar_t* fullPath, size_t capacity,
                     wchar_t** filePart) {
    if (filePart != nullptr) *filePart = nullptr;
    if (fullPath == nullptr || capacity == 0) return 0;
    fullPath[0] = L'\0';
    if (fileName == nullptr || fileName[0] == L'\0') return 0;
    const size_t nameLength = std::wcslen(fileName);
    size_t prefixLength = 0;
    if (fileName[0] != L'/') {
        prefixLength = GetCurrentFolder(fullPath, capacity);
        if (prefixLength == 0) return 0;
        // The root already ends in '/'.
        if (fullPath[prefixLength - 1] != L'/') {
            if (prefixLength + 1 >= capacity) {
                fullPath[0] = L'\0';
                return 0;
            }
            fullPath[prefixLength++] = L'/';
        }
    }
    if (nameLength >= capacity - prefixLength) {
        fullPath[0] = L'\0';
        return 0;
    }
    std::wmemcpy(fullPath + prefixLength, fileName, nameLength + 1);
    const size_t length = prefixLength + nameLength;
    wchar_t* lastSlash = std::wcsrchr(fullPath, L'/');
    if (filePart != nullptr && lastSlash != nullptr && lastSlash[1] != L'\0') {
        *filePart = lastSlash + 1;
    }
    return length;
}

}  // namespace vlm
