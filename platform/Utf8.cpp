// Encoding and decoding of UTF-8 names, the same on both systems.
#include "platform/Utf8.h"

namespace vlm {

// The lead byte fixes how many continuation bytes follow and the smallest value that length may
// carry; the outputs are written only on success.
bool DecodeUtf8(const unsigned char* p, uint32_t& codePoint, size_t& length) {
    const unsigned char lead = *p;
    uint32_t cp = 0;
    size_t extra = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
        cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        cp = lead & 0x1F;
        extra = 1;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        cp = lead & 0x0F;
        extra = 2;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        cp = lead & 0x07;
        extra = 3;
        minimum = 0x10000;
    } else {
        // Stray continuation bytes (0x80 to 0xBF), 0xC0, 0xC1 and anything from 0xF5 up cannot
        // start a character.
        return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
        if ((p[k] & 0xC0) != 0x80) return false;  // also stops at the terminator
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    // E0 80 80 gives 0, below 0x800, and F4 90 80 80 gives 0x110000; both pass the lead and
    // continuation checks and are refused only here.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    codePoint = cp;
    length = extra + 1;
    return true;
}

size_t Utf8Length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

void EncodeUtf8Char(uint32_t cp, char* out) {
    const size_t length = Utf8Length(cp);
    if (length == 1) {
        out[0] = static_cast<char>(cp);
        return;
    }
    static const unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    // Fills from the last byte back, six bits each: U+20AC leaves AC, then 82, then 2 for the
    // lead, E2.
    for (size_t i = length - 1; i > 0; --i) {
        out[i] = static_cast<char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<char>(kLead[length] | cp);
}

}  // namespace vlm
