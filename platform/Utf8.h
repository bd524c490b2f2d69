// Encoding and decoding of UTF-8 names, the same on both systems.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vlm {

// Decodes the sequence at `p` (not at its terminator): its code point and
// its length in bytes. False for a malformed sequence (a terminator inside
// one included), an overlong form, a surrogate or a value past U+10FFFF.
bool DecodeUtf8(const unsigned char* p, uint32_t& codePoint, size_t& length);

// Bytes of the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
size_t Utf8Length(uint32_t codePoint);

// Writes the Utf8Length(codePoint) bytes of its UTF-8 form at `out`.
void EncodeUtf8Char(uint32_t codePoint, char* out);

}  // namespace vlm
