// A reader of one TIFF directory: the header, the entries, and the values
// of the few tags wanted, inline or at their offset, in the file's byte order.
#include "raster/TiffDirectory.h"

#include <cpl_vsi.h>

namespace vlm {
namespace {

// Opens a file through GDAL's file layer, checks its header, loads the whole entry table of the
// first directory and hands each entry to Take, which stores the wanted values in the caller's
// structure. ReadFirst settles the byte order and the classic or BigTIFF layout first, because
// Values and Take interpret every entry by them. Any failure ends the reading with false and
// leaves the fields already stored as they are. The constant caps the values of one entry.
constexpr uint64_t kMaxValues = uint64_t{1} << 24;

// The file's integers in its own byte order.
struct ByteOrder {
    bool bigEndian = false;
    uint64_t Read(const uint8_t* p, int bytes) const {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            // The bytes 01 00 give 1 in little-endian order (shifts 0 and 8) and 256 in big-endian
            // order (shifts 8 and 0).
            const int shift = bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
            // Widened before the shift, since shifts reach 56 for 8-byte values and an int could
            // not hold them.
            v |= uint64_t{p[i]} << shift;
        }
        return v;
    }
};

bool ReadAt(VSILFILE* file, uint64_t offset, uint8_t* to, size_t bytes) {
    // A seek past the end need not fail, so the count of bytes read decides.
    return VSIFSeekL(file, offset, SEEK_SET) == 0 && VSIFReadL(to, 1, bytes, file) == bytes;
}

class Reader {
public:
    explicit Reader(VSILFILE* file) : file_(file) {}

    bool ReadFirst(TiffDirectory& d) {
        uint8_t header[16];
        if (!ReadAt(file_, 0, header, 8)) return false;
        if (header[0] == 'M' && header[1] == 'M')
            order_.bigEndian = true;
        else if (!(header[0] == 'I' && header[1] == 'I'))
            return false;
        const uint64_t version = order_.Read(header + 2, 2);
        big_ = version == 43;
        if (!big_ && version != 42) return false;
        uint64_t ifd = 0;
        if (big_) {
            // BigTIFF has a longer header, hence the second read; its offset size must be 8 before
            // the 8-byte directory offset is taken.
            if (!ReadAt(file_, 0, header, 16) || order_.Read(header + 4, 2) != 8) return false;
            ifd = order_.Read(header + 8, 8);
        } else {
            ifd = order_.Read(header + 4, 4);
        }
        // An entry is tag 2, type 2, count 4 and value 4 bytes, or 2, 2, 8 and 8 in BigTIFF.
        const int countBytes = big_ ? 8 : 2, entryBytes = big_ ? 20 : 12;
        uint8_t countField[8];
        if (!ReadAt(file_, ifd, countField, static_cast<size_t>(countBytes))) return false;
        const uint64_t entries = order_.Read(countField, countBytes);
        // The limit keeps the table allocation at 4096 * 20 = 81920 bytes or less.
        if (entries == 0 || entries > 4096) return false;
        std::vector<uint8_t> table(static_cast<size_t>(entries * entryBytes));
        if (!ReadAt(file_, ifd + countBytes, table.data(), table.size())) return false;
        for (uint64_t e = 0; e < entries; ++e)
            if (!Take(table.data() + e * entryBytes, d)) return false;
        return true;
    }

private:
    // The values of one entry, if they are integers: SHORT, LONG or LONG8.
    bool Values(const uint8_t* entry, std::vector<uint64_t>& values) {
        const uint64_t type = order_.Read(entry + 2, 2);
        const uint64_t count = order_.Read(entry + 4, big_ ? 8 : 4);
        const uint8_t* field = entry + (big_ ? 12 : 8);
        const int size = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;
        if (size == 0 || count == 0 || count > kMaxValues) return false;
        // Cannot overflow: the count check above limits it to 2^24 * 8 = 2^27 bytes.
        const uint64_t bytes = count * static_cast<uint64_t>(size);
        std::vector<uint8_t> at;
        const uint8_t* p = field;
        // Values that fit the field lie in it, otherwise it holds their offset. In a classic file
        // two SHORTs (4 bytes) are inline, three (6 bytes) are not.
        if (bytes > (big_ ? 8u : 4u)) {
            at.resize(static_cast<size_t>(bytes));
            if (!ReadAt(file_, order_.Read(field, big_ ? 8 : 4), at.data(), at.size()))
                return false;
            p = at.data();
        }
        values.resize(static_cast<size_t>(count));
        for (uint64_t i = 0; i < count; ++i) values[i] = order_.Read(p + i * size, size);
        return true;
    }

    // Notes the entry's tag if it is one of ours; false when its values
    // cannot be read.
    bool Take(const uint8_t* entry, TiffDirectory& d) {
        const uint64_t tag = order_.Read(entry, 2);
        const auto single = [&](uint64_t& to) {
            std::vector<uint64_t> values;
            if (!Values(entry, values)) return false;
            // Values refuses a count of 0, so the first element exists.
            to = values[0];
            return true;
        };
        // Every sample's value, or 0 when they differ.
        const auto uniform = [&](uint64_t& to) {
            std::vector<uint64_t> values;
            if (!Values(entry, values)) return false;
            to = values[0];
            // Once 0, the result stays 0: 8, 8, 16 ends at 0, and so does 5, 6, 5.
            for (uint64_t v : values)
                if (v != to) to = 0;
            return true;
        };
        switch (tag) {
            case 256: return single(d.columns);
            case 257: return single(d.rows);
            case 258: return uniform(d.bitsPerSample);
            case 259: return single(d.compression);
            case 262: return single(d.photometric);
            case 266: return single(d.fillOrder);
            case 273: return Values(entry, d.stripOffsets);
            case 277: return single(d.samplesPerPixel);
            case 278: return single(d.rowsPerStrip);
            case 279: return Values(entry, d.stripByteCounts);
            case 284: return single(d.planarConfiguration);
            case 339: return uniform(d.sampleFormat);
            // The presence of a tile tag is enough; its values are not read.
            case 322: case 323: case 324: case 325: d.tiled = true; return true;
            // Other tags pass unread, so their types, text for example, cannot fail the directory.
            default: return true;
        }
    }

    // Borrowed: ReadTiffDirectory opens and closes it.
    VSILFILE* file_;
    ByteOrder order_;
    bool big_ = false;
};

}  // namespace

bool ReadTiffDirectory(const std::string& path, TiffDirectory& directory) {
    VSILFILE* file = VSIFOpenL(path.c_str(), "rb");
    if (file == nullptr) return false;
    Reader reader(file);
    const bool read = reader.ReadFirst(directory);
    VSIFCloseL(file);
    return read;
}

}  // namespace vlm
