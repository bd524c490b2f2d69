// Current directory and full paths with GetCurrentDirectoryW and
// GetFullPathNameW, and the "\\?\" form of long paths.
#include "platform/CurrentDirectory.h"

#include <windows.h>

#include <cwchar>
#include <string>

namespace vlm {

bool IsPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsRootedName(const wchar_t* name) {
    if (name == nullptr || name[0] == L'\0') return false;
    if (IsPathSeparator(name[0])) return true;
    const bool letter = (name[0] >= L'A' && name[0] <= L'Z') || (name[0] >= L'a' && name[0] <= L'z');
    return letter && name[1] == L':' && IsPathSeparator(name[2]);
}

const wchar_t* FilePartOf(const wchar_t* name) {
    const wchar_t* part = name;
    for (const wchar_t* p = name; *p != L'\0'; ++p) {
        if (IsPathSeparator(*p) || (*p == L':' && p == name + 1)) part = p + 1;
    }
    return part;
}

size_t GetCurrentFolder(wchar_t* folder, size_t capacity) {
    if (folder == nullptr || capacity == 0) return 0;
    folder[0] = L'\0';
    const DWORD room = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
    const DWORD length = GetCurrentDirectoryW(room, folder);
    // A result of `room` or more is the size it would need.
    if (length == 0 || length >= room) {
        folder[0] = L'\0';
        return 0;
    }
    return length;
}

size_t GetFullPathOf(const wchar_t* fileName, wchar_t* fullPath, size_t capacity,
                     wchar_t** filePart) {
    if (filePart != nullptr) *filePart = nullptr;
    if (fullPath == nullptr || capacity == 0) return 0;
    fullPath[0] = L'\0';
    if (fileName == nullptr || fileName[0] == L'\0') return 0;
    const DWORD room = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
    wchar_t* part = nullptr;
    const DWORD length = GetFullPathNameW(fileName, room, fullPath, &part);
    if (length == 0 || length >= room) {
        fullPath[0] = L'\0';
        return 0;
    }
    if (filePart != nullptr && part != nullptr && *part != L'\0') *filePart = part;
    return length;
}

bool ExtendedLengthPath(const wchar_t* fullPath, wchar_t* out, size_t capacity) {
    if (out == nullptr || capacity == 0) return false;
    out[0] = L'\0';
    if (fullPath == nullptr) return false;
    const std::wstring path(fullPath);
    std::wstring form = path;
    // Below MAX_PATH every function takes the path as it is; "\\?\" also
    // turns off the system's own clean-up of the name, which GetFullPathNameW
    // has done already.
    const bool prefixed = path.compare(0, 4, L"\\\\?\\") == 0 || path.compare(0, 4, L"\\\\.\\") == 0;
    if (path.size() >= MAX_PATH && !prefixed) {
        if (path.compare(0, 2, L"\\\\") == 0) {
            form = L"\\\\?\\UNC\\" + path.substr(2);
        } else {
            form = L"\\\\?\\" + path;
        }
    }
    if (form.size() >= capacity) return false;
    std::wmemcpy(out, form.c_str(), form.size() + 1);
    return true;
}

bool IsOnNetworkDrive(const wchar_t* fullPath) {
    if (fullPath == nullptr) return false;
    // A share's name: \\server\share\..., or its long form \\?\UNC\....
    if (std::wcsncmp(fullPath, L"\\\\?\\UNC\\", 8) == 0) return true;
    if (IsPathSeparator(fullPath[0]) && IsPathSeparator(fullPath[1]) && fullPath[2] != L'?' &&
        fullPath[2] != L'.')
        return true;
    // A drive: its root, "C:\" (after a long form's "\\?\").
    const wchar_t* drive = std::wcsncmp(fullPath, L"\\\\?\\", 4) == 0 ? fullPath + 4 : fullPath;
    if (drive[0] == L'\0' || drive[1] != L':') return false;
    const wchar_t root[4] = {drive[0], L':', L'\\', L'\0'};
    return GetDriveTypeW(root) == DRIVE_REMOTE;
}

}  // namespace vlm
