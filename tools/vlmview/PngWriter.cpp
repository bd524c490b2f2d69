// A minimal PNG encoder: one IDAT of zlib-compressed rows, filter type 0.
#include "PngWriter.h"

#include <zlib.h>

#include <cstdio>
#include <memory>

namespace vlmview {
namespace {

// PNG stores its integers with the high byte first: 600 (0x258) becomes 00 00 02 58.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void PutChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    // The length counts the data alone, while the checksum covers the type and the data. That is
    // why start is taken after the length has been written.
    PutU32(out, static_cast<uint32_t>(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
    PutU32(out, static_cast<uint32_t>(crc));
}

}  // namespace

std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, int channels,
                               const std::vector<uint8_t>& pixels, int level) {
    const size_t rowBytes = size_t{width} * static_cast<size_t>(channels);
    std::vector<uint8_t> raw;
    raw.reserve((rowBytes + 1) * height);
    for (uint32_t y = 0; y < height; ++y) {
        // Each row is preceded by its filter byte. An RGB image of 2 x 2 has rowBytes 6 and so
        // gives 14 raw bytes.
        raw.push_back(0);
        const uint8_t* row = pixels.data() + y * rowBytes;
        raw.insert(raw.end(), row, row + rowBytes);
    }
    // compressBound is the worst case, so the buffer is big enough at any level. compress2
    // replaces packedSize with the size really used, and the resize drops the rest.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()),
                  level) != Z_OK)
        return {};
    packed.resize(packedSize);

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    PutU32(header, width);
    PutU32(header, height);
    header.push_back(8);                            // bit depth
    header.push_back(channels == 4 ? 6 : 2);        // colour type RGBA or RGB
    // Compression method, filter method and interlace: 0 is deflate, the standard filters and no
    // interlacing.
    header.push_back(0);
    header.push_back(0);
    header.push_back(0);
    PutChunk(png, "IHDR", header);
    PutChunk(png, "IDAT", packed);
    PutChunk(png, "IEND", {});
    return png;
}

bool WritePng(const std::string& path, uint32_t width, uint32_t height, int channels,
              const std::vector<uint8_t>& pixels) {
    // Encoding comes before opening, so a failed compression leaves an existing file at this path
    // untouched.
    const std::vector<uint8_t> png = EncodePng(width, height, channels, pixels);
    if (png.empty()) return false;
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) return false;
    return std::fwrite(png.data(), 1, png.size(), file.get()) == png.size();
}

}  // namespace vlmview
