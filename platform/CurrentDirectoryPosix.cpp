// Current directory and full paths with getcwd; names cross to the system as
// exact UTF-8.
#include "platform/CurrentDirectory.h"

#include <sys/vfs.h>
#include <unistd.h>

#include <cwchar>

#include "platform/NameConversion.h"

namespace vlm {

// Full paths here come from joining text: a relative name is appended to what getcwd reports, and
// only the network-drive test asks the system about the file itself. GetFullPathOf has
// GetCurrentFolder write straight into the caller's buffer and adds the name behind it, so both
// work within one capacity. Failures return 0 or false.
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
    // Linux can report a directory outside the process's root with a prefix such as
    // "(unreachable)"; the test for '/' refuses such text, which would otherwise be used as a
    // relative path.
    if (getcwd(narrow, sizeof narrow) == nullptr || narrow[0] != '/') return 0;
    if (!WideNameFromUtf8(narrow, folder, capacity)) return 0;
    return std::wcslen(folder);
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
    // prefixLength is below capacity here, so the subtraction cannot wrap. With capacity 10 and
    // "/tmp/" (5), a name of 4 characters fits with its terminator and one of 5 is refused.
    if (nameLength >= capacity - prefixLength) {
        fullPath[0] = L'\0';
        return 0;
    }
    // "." and ".." are kept: "../a" in "/tmp" gives "/tmp/../a".
    std::wmemcpy(fullPath + prefixLength, fileName, nameLength + 1);
    const size_t length = prefixLength + nameLength;
    wchar_t* lastSlash = std::wcsrchr(fullPath, L'/');
    if (filePart != nullptr && lastSlash != nullptr && lastSlash[1] != L'\0') {
        *filePart = lastSlash + 1;
    }
    return length;
}

bool ExtendedLengthPath(const wchar_t* fullPath, wchar_t* out, size_t capacity) {
    if (out == nullptr || capacity == 0) return false;
    out[0] = L'\0';
    if (fullPath == nullptr) return false;
    const size_t length = std::wcslen(fullPath);
    if (length >= capacity) return false;
    std::wmemcpy(out, fullPath, length + 1);
    return true;
}

bool IsOnNetworkDrive(const wchar_t* fullPath) {
    char narrow[kNarrowNameCapacity];
    if (fullPath == nullptr || !FileNameFromWide(fullPath, narrow, sizeof narrow)) return false;
    struct statfs volume {};
    // statfs needs an existing file, so a missing one counts as not on a network drive.
    if (statfs(narrow, &volume) != 0) return false;
    // The magic numbers of statfs(2).
    switch (static_cast<unsigned long>(volume.f_type)) {
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        // A local disk mounted through FUSE is reported as a network drive too.
        case 0x65735546UL:  // FUSE
            return true;
        default: return false;
    }
}

}  // namespace vlm
