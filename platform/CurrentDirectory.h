// The process's current directory, full paths formed from it, and a scoped
// switch of the current directory to a file's folder.
//
// The current directory belongs to the whole process: while a switch is in
// force, any code that resolves a relative path sees the switched folder.
// Nothing here takes a lock; callers that open from several threads must keep
// their switches apart themselves.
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

// Makes `folder` the current directory of the process. False, with the
// current directory unchanged, when the folder cannot be entered or its name
// has no exact narrow form.
bool SetCurrentFolder(const wchar_t* folder);

// Forms the full path of `fileName` without consulting the disk (POSIX: the
// name itself when it begins with '/', else the current directory, '/' and
// the name; Windows: GetFullPathNameW). Returns the length in characters and
// sets *filePart to the character after the last separator of `fullPath`, or
// to null when the path ends in a separator (there is no file part then). Returns 0, with *filePart null, for an empty
// name, for a relative name when the current directory is unknown, or when
// the path needs capacity characters or more.
size_t GetFullPathOf(const wchar_t* fileName, wchar_t* fullPath, size_t capacity,
                     wchar_t** filePart);

// Switches the current directory to `folder` for the lifetime of the object
// and puts the previous one back when it ends, on every way out. The switch
// is made only when the previous directory could be saved, so the current
// directory afterwards is always the one from before; a folder that cannot be
// entered leaves the current directory as it was.
class ScopedCurrentFolder {
public:
    explicit ScopedCurrentFolder(const wchar_t* folder);
    ~ScopedCurrentFolder();
    ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
    ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;

    // True while `folder` is the current directory through this object.
    bool Switched() const { return switched_; }

private:
    wchar_t oldCurrentFolder_[kPathCapacity];
    bool switched_ = false;
};

}  // namespace vlm
