// Writes 8-bit RGB or RGBA pixels as a PNG file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlmview {

// `pixels` holds height rows of width * channels bytes (channels 3 or 4);
// `level` is zlib's compression level. Empty when compression fails.
std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, int channels,
                               const std::vector<uint8_t>& pixels, int level = 6);
bool WritePng(const std::string& path, uint32_t width, uint32_t height, int channels,
              const std::vector<uint8_t>& pixels);

}  // namespace vlmview
