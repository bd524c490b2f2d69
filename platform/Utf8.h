// Decoding of UTF-8 names, the same on both systems.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vlm {

// Decodes the sequence at `p` (not at its terminator): its code point and
// its length in bytes. False for a malformed sequence (a terminator inside
// one included), an overlong form, a surrogate or a value past U+10FFFF.
bool DecodeUtf8(const unsigned char* p, uint32_t& codePoint, size_t& length);

}  // namespace vlm
