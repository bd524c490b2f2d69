// The process's current directory and full paths formed from it. The
// library only reads the current directory: it belongs to the whole process,
// and the host's other threads resolve their relative names against it.
#pragma once

#include <cstddef>

namespace vlm {

// Room of a folder or full-path buffer in wide characters, terminator included.
inline constexpr size_t kPathCapacity = 4096;

// True for a character that separates the folders of a path: '/' on POSIX,
// '\\' and '/' on Windows.
bool IsPathSeparator(wchar_t c);

// True when `name` means the same file whatever the current directory: it
// begins with '/' on POSIX; on Windows it begins with a separator, or with a
// drive letter, ':' and a separator.
bool IsRootedName(const wchar_t* name);

// The file part of `name`: the character after its last separator (or, on
// Windows, after a drive's ':'); `name` itself when it has no folder part.
const wchar_t* FilePartOf(const wchar_t* name);

// Copies the current directory (no trailing separator except for the root
// itself) into `folder` and returns its length in characters. 0 when the
// system cannot tell (for instance after the folder was removed), when its
// name has no exact form the system takes back (POSIX: not valid UTF-8) or
// when it needs capacity characters or more.
size_t GetCurrentFolder(wchar_t* folder, size_t capacity);

// Forms the full path of `fileName` without consulting the disk (POSIX: the
// name itself when it begins with '/', else the current directory, '/' and
// the name; Windows: GetFullPathNameW). Returns the length in characters and
// sets *filePart to the character after the last separator of `fullPath`, or
// to null when the path ends in a separator (there is no file part then). Returns 0, with *filePart null, for an empty
// name, for a relative name when the current directory is unknown, or when
// the path needs capacity characters or more.
size_t GetFullPathOf(const wchar_t* fileName, wchar_t* fullPath, size_t capacity,
                     wchar_t** filePart);

// Characters the form below may add to a full path ("\\?\UNC\" less the "\\"
// it replaces), so that a path the buffers hold still has room in it.
inline constexpr size_t kExtendedPathRoom = 8;

// Copies the full path `fullPath` (as GetFullPathOf forms it) into `out` in
// the form the system opens whatever its length: on Windows a path of
// MAX_PATH characters or more gets the "\\?\" prefix ("\\?\UNC\" for a
// share), a path that has one already stays as it is; elsewhere the path
// itself. False when the result needs capacity characters or more.
bool ExtendedLengthPath(const wchar_t* fullPath, wchar_t* out, size_t capacity);

// True when the file at `fullPath` (a full path) lies on a network drive: on
// Windows a share's name (\\server\share, \\?\UNC\...) or a drive the
// system calls remote; elsewhere a file system of NFS, CIFS or SMB, or FUSE
// (through which many network file systems are mounted). False for a local
// file and when the system cannot tell.
bool IsOnNetworkDrive(const wchar_t* fullPath);

}  // namespace vlm
