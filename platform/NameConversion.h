// Conversions of wide file names to the narrow forms that GDAL and the system
// take, and of the system's narrow names back to wide ones.
//
// Every function writes into a caller-owned buffer of `capacity` units, the
// terminator included, and keeps nothing between calls; all are thread-safe.
// A false result always leaves an empty string in the buffer (when it has room
// for one), so a refused name can never reach a caller half converted.
#pragma once

#include <cstddef>

namespace vlm {

// Room of a narrow name buffer in bytes, terminator included.
inline constexpr size_t kNarrowNameCapacity = 4096;

// UTF-8 form of `wide`. A character that UTF-8 cannot encode (a surrogate
// U+D800..U+DFFF, a value above U+10FFFF) becomes '?' and the conversion goes
// on. False when the result needs more than capacity - 1 bytes.
bool AnsiNameFromWide(const wchar_t* wide, char* narrow, size_t capacity);

// Form of `wide` under the process's current C locale (LC_CTYPE), as wcstombs
// makes it. False when some character has no form in that locale (under the
// default "C" locale, every character above U+007F) or the result needs more
// than capacity - 1 bytes.
bool LocaleNameFromWide(const wchar_t* wide, char* narrow, size_t capacity);

// UTF-8 form of `wide` for names the system must find exactly: false, instead
// of a '?', on a character that UTF-8 cannot encode, and false when the result
// needs more than capacity - 1 bytes.
bool ExactUtf8NameFromWide(const wchar_t* wide, char* narrow, size_t capacity);

// The narrow name that names the file `wide` for the system's file functions,
// and so for GDAL's. Windows: the exact UTF-8 of the wide name, which GDAL
// turns back into the very same UTF-16 name. POSIX, where a name is bytes:
// the form under the process's current C locale (LC_CTYPE), as the host's
// own files are named, and the exact UTF-8 when that locale has no form for
// some character (the "C" locale has none above U+007F). False for a value
// that is no character (a lone surrogate, above U+10FFFF) and when the
// result needs more than capacity - 1 bytes.
bool FileNameFromWide(const wchar_t* wide, char* narrow, size_t capacity);

// Wide form of UTF-8 text. False on malformed UTF-8 (a stray or missing
// continuation byte, an overlong form, an encoded surrogate, a value above
// U+10FFFF), so that the wide form always converts back to the same bytes,
// and false when the result needs more than capacity - 1 characters.
bool WideNameFromUtf8(const char* narrow, wchar_t* wide, size_t capacity);

}  // namespace vlm
