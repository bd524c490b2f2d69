// The strip's place from the TIFF file's own first directory, and a decoder
// of Group 4 (ITU-T T.6) rows driven by tables of the T.4 code words.
#include "raster/G4Strip.h"

#include <cpl_vsi.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "raster/TiffDirectory.h"

namespace vlm {
namespace {

struct Code {
    const char* bits;
    uint16_t run;
};

// Terminating codes (runs 0..63), then make-up codes of each colour.
constexpr Code kWhiteCodes[] = {
    {"00110101", 0},    {"000111", 1},      {"0111", 2},        {"1000", 3},
    {"1011", 4},        {"1100", 5},        {"1110", 6},        {"1111", 7},
    {"10011", 8},       {"10100", 9},       {"00111", 10},      {"01000", 11},
    {"001000", 12},     {"000011", 13},     {"110100", 14},     {"110101", 15},
    {"101010", 16},     {"101011", 17},     {"0100111", 18},    {"0001100", 19},
    {"0001000", 20},    {"0010111", 21},    {"0000011", 22},    {"0000100", 23},
    {"0101000", 24},    {"0101011", 25},    {"0010011", 26},    {"0100100", 27},
    {"0011000", 28},    {"00000010", 29},   {"00000011", 30},   {"00011010", 31},
    {"00011011", 32},   {"00010010", 33},   {"00010011", 34},   {"00010100", 35},
    {"00010101", 36},   {"00010110", 37},   {"00010111", 38},   {"00101000", 39},
    {"00101001", 40},   {"00101010", 41},   {"00101011", 42},   {"00101100", 43},
    {"00101101", 44},   {"00000100", 45},   {"00000101", 46},   {"00001010", 47},
    {"00001011", 48},   {"01010010", 49},   {"01010011", 50},   {"01010100", 51},
    {"01010101", 52},   {"00100100", 53},   {"00100101", 54},   {"01011000", 55},
    {"01011001", 56},   {"01011010", 57},   {"01011011", 58},   {"01001010", 59},
    {"01001011", 60},   {"00110010", 61},   {"00110011", 62},   {"00110100", 63},
    {"11011", 64},      {"10010", 128},     {"010111", 192},    {"0110111", 256},
    {"00110110", 320},  {"00110111", 384},  {"01100100", 448},  {"01100101", 512},
    {"01101000", 576},  {"01100111", 640},  {"011001100", 704}, {"011001101", 768},
    {"011010010", 832}, {"011010011", 896}, {"011010100", 960}, {"011010101", 1024},
    {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280},
    {"011011010", 1344}, {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536},
    {"010011010", 1600}, {"011000", 1664},   {"010011011", 1728},
};

constexpr Code kBlackCodes[] = {
    {"0000110111", 0},    {"010", 1},           {"11", 2},            {"10", 3},
    {"011", 4},           {"0011", 5},          {"0010", 6},          {"00011", 7},
    {"000101", 8},        {"000100", 9},        {"0000100", 10},      {"0000101", 11},
    {"0000111", 12},      {"00000100", 13},     {"00000111", 14},     {"000011000", 15},
    {"0000010111", 16},   {"0000011000", 17},   {"0000001000", 18},   {"00001100111", 19},
    {"00001101000", 20},  {"00001101100", 21},  {"00000110111", 22},  {"00000101000", 23},
    {"00000010111", 24},  {"00000011000", 25},  {"000011001010", 26}, {"000011001011", 27},
    {"000011001100", 28}, {"000011001101", 29}, {"000001101000", 30}, {"000001101001", 31},
    {"000001101010", 32}, {"000001101011", 33}, {"000011010010", 34}, {"000011010011", 35},
    {"000011010100", 36}, {"000011010101", 37}, {"000011010110", 38}, {"000011010111", 39},
    {"000001101100", 40}, {"000001101101", 41}, {"000011011010", 42}, {"000011011011", 43},
    {"000001010100", 44}, {"000001010101", 45}, {"000001010110", 46}, {"000001010111", 47},
    {"000001100100", 48}, {"000001100101", 49}, {"000001010010", 50}, {"000001010011", 51},
    {"000000100100", 52}, {"000000110111", 53}, {"000000111000", 54}, {"000000100111", 55},
    {"000000101000", 56}, {"000001011000", 57}, {"000001011001", 58}, {"000000101011", 59},
    {"000000101100", 60}, {"000001011010", 61}, {"000001100110", 62}, {"000001100111", 63},
    {"0000001111", 64},     {"000011001000", 128},  {"000011001001", 192},
    {"000001011011", 256},  {"000000110011", 320},  {"000000110100", 384},
    {"000000110101", 448},  {"0000001101100", 512}, {"0000001101101", 576},
    {"0000001001010", 640}, {"0000001001011", 704}, {"0000001001100", 768},
    {"0000001001101", 832}, {"0000001110010", 896}, {"0000001110011", 960},
    {"0000001110100", 1024}, {"0000001110101", 1088}, {"0000001110110", 1152},
    {"0000001110111", 1216}, {"0000001010010", 1280}, {"0000001010011", 1344},
    {"0000001010100", 1408}, {"0000001010101", 1472}, {"0000001011010", 1536},
    {"0000001011011", 1600}, {"0000001100100", 1664}, {"0000001100101", 1728},
};

// Make-up codes both colours share, for runs of 1,792 and more.
constexpr Code kExtendedMakeUpCodes[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},
    {"000000010010", 1984}, {"000000010011", 2048}, {"000000010100", 2112},
    {"000000010101", 2176}, {"000000010110", 2240}, {"000000010111", 2304},
    {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
};

// Two-dimensional modes: the code word and what it does.
enum class Mode : uint8_t { Invalid, Pass, Horizontal, Vertical };
struct ModeCode {
    const char* bits;
    Mode mode;
    int8_t offset;  // a1 - b1, vertical modes only
};
constexpr ModeCode kModeCodes[] = {
    {"1", Mode::Vertical, 0},        {"011", Mode::Vertical, 1},
    {"000011", Mode::Vertical, 2},   {"0000011", Mode::Vertical, 3},
    {"010", Mode::Vertical, -1},     {"000010", Mode::Vertical, -2},
    {"0000010", Mode::Vertical, -3}, {"001", Mode::Horizontal, 0},
    {"0001", Mode::Pass, 0},
};

constexpr int kRunBits = 13;  // the longest run code word
constexpr int kModeBits = 7;

struct RunEntry {
    uint16_t run = 0;
    uint8_t length = 0;  // 0: no code word begins with these bits
    bool makeUp = false;
};
struct ModeEntry {
    Mode mode = Mode::Invalid;
    uint8_t length = 0;
    int8_t offset = 0;
};

// Fills every entry of a table of 2^indexBits whose index begins with `bits`;
// false when one is already taken, which would mean the codes overlap.
template <typename Entry>
bool Fill(std::vector<Entry>& table, int indexBits, const char* bits, const Entry& entry) {
    const int length = static_cast<int>(std::strlen(bits));
    uint32_t code = 0;
    for (int i = 0; i < length; ++i) code = code << 1 | static_cast<uint32_t>(bits[i] == '1');
    const uint32_t first = code << (indexBits - length), end = (code + 1) << (indexBits - length);
    for (uint32_t i = first; i < end; ++i) {
        if (table[i].length != 0) return false;
        table[i] = entry;
        table[i].length = static_cast<uint8_t>(length);
    }
    return true;
}

struct Tables {
    std::vector<RunEntry> runs[2];  // white, black
    std::vector<ModeEntry> modes;
    bool valid = true;

    Tables() : modes(size_t{1} << kModeBits) {
        for (int colour = 0; colour < 2; ++colour) {
            runs[colour].resize(size_t{1} << kRunBits);
            const Code* codes = colour == 0 ? kWhiteCodes : kBlackCodes;
            const size_t count = colour == 0 ? std::size(kWhiteCodes) : std::size(kBlackCodes);
            for (size_t i = 0; i < count; ++i)
                valid &= Fill(runs[colour], kRunBits, codes[i].bits,
                              RunEntry{codes[i].run, 0, codes[i].run >= 64});
            for (const Code& c : kExtendedMakeUpCodes)
                valid &= Fill(runs[colour], kRunBits, c.bits, RunEntry{c.run, 0, true});
        }
        for (const ModeCode& c : kModeCodes)
            valid &= Fill(modes, kModeBits, c.bits, ModeEntry{c.mode, 0, c.offset});
    }
};

const Tables& CodeTables() {
    static const Tables tables;
    return tables;
}

// Bits are reversed within each byte of a FillOrder 2 file.
uint8_t Reversed(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

constexpr size_t kReadBytes = size_t{1} << 20;

}  // namespace

bool DescribeG4Strip(GDALDataset* dataset, G4Strip& strip) {
    if (dataset == nullptr || dataset->GetRasterCount() != 1) return false;
    GDALDriver* driver = dataset->GetDriver();
    if (driver == nullptr || !EQUAL(driver->GetDescription(), "GTiff")) return false;
    GDALRasterBand* band = dataset->GetRasterBand(1);
    const char* nbits = band->GetMetadataItem("NBITS", "IMAGE_STRUCTURE");
    if (nbits == nullptr || !EQUAL(nbits, "1")) return false;
    // Other codecs are told apart without reading the file's directory.
    const char* compression = dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    if (compression == nullptr || !EQUAL(compression, "CCITTFAX4")) return false;
    TiffDirectory d;
    if (!ReadTiffDirectory(dataset->GetDescription(), d) || d.compression != 4 ||
        d.bitsPerSample != 1 || d.samplesPerPixel != 1 || d.tiled ||
        (d.fillOrder != 1 && d.fillOrder != 2) || d.stripOffsets.size() != 1 ||
        d.stripByteCounts.size() != 1 || d.stripByteCounts[0] == 0 || d.rowsPerStrip < d.rows ||
        d.columns != static_cast<uint64_t>(dataset->GetRasterXSize()) ||
        d.rows != static_cast<uint64_t>(dataset->GetRasterYSize()))
        return false;
    strip.path = dataset->GetDescription();
    strip.offset = d.stripOffsets[0];
    strip.size = d.stripByteCounts[0];
    strip.columns = static_cast<uint32_t>(d.columns);
    strip.rows = static_cast<uint32_t>(d.rows);
    strip.leastSignificantBitFirst = d.fillOrder == 2;
    return true;
}

// The strip's bits, most significant first, read from the file in large
// pieces; past its end come zeros, which Overrun() tells apart.
class G4StripDecoder::Bits {
public:
    explicit Bits(const G4Strip& strip)
        : file_(VSIFOpenL(strip.path.c_str(), "rb")),
          remaining_(strip.size),
          reversed_(strip.leastSignificantBitFirst) {
        failed_ = file_ == nullptr || VSIFSeekL(file_, strip.offset, SEEK_SET) != 0;
        if (!failed_) buffer_.reset(new uint8_t[kReadBytes]);
    }
    ~Bits() {
        if (file_ != nullptr) VSIFCloseL(file_);
    }

    bool Failed() const { return failed_; }

    // Keeps at least 57 bits at hand.
    void Fill() {
        while (count_ <= 56) {
            uint8_t byte = 0;
            if (next_ == end_ && !Refill()) {
                padding_ += 8;
            } else {
                byte = buffer_[next_++];
                if (reversed_) byte = Reversed(byte);
            }
            bits_ |= uint64_t{byte} << (56 - count_);
            count_ += 8;
        }
    }
    uint32_t Peek(int n) const { return static_cast<uint32_t>(bits_ >> (64 - n)); }
    void Skip(int n) {
        bits_ <<= n;
        count_ -= n;
    }
    // Whether bits past the strip's end, or past what could be read, were used.
    bool Overrun() const { return count_ < padding_; }

private:
    bool Refill() {
        if (failed_ || remaining_ == 0) return false;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, kReadBytes));
        const size_t got = VSIFReadL(buffer_.get(), 1, want, file_);
        remaining_ -= want;
        if (got != want) failed_ = true;
        next_ = 0;
        end_ = got;
        return got != 0;
    }

    VSILFILE* file_;
    uint64_t remaining_;
    bool reversed_;
    bool failed_ = false;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t next_ = 0, end_ = 0;
    uint64_t bits_ = 0;
    int count_ = 0;
    int padding_ = 0;
};

G4StripDecoder::G4StripDecoder(const G4Strip& strip)
    : strip_(strip), bits_(std::make_unique<Bits>(strip)) {
    // The row above the first is all 0s (white).
    reference_.assign(3, strip.columns);
}

G4StripDecoder::~G4StripDecoder() = default;

bool G4StripDecoder::NextRow(const std::vector<uint32_t>*& changes) {
    if (rowsDecoded_ >= strip_.rows || !CodeTables().valid || bits_->Failed() || !DecodeRow())
        return false;
    ++rowsDecoded_;
    changes = &reference_;
    return true;
}

// Decodes one row against the one above it (reference_), T.6's a0, a1, a2,
// b1 and b2 as in its coding procedure; the row's changes replace reference_.
bool G4StripDecoder::DecodeRow() {
    const Tables& tables = CodeTables();
    Bits& bits = *bits_;
    const int64_t columns = strip_.columns;
    // Far more changes than columns can only come of codes that do not move.
    const size_t maxChanges = 2 * static_cast<size_t>(columns) + 8;
    const uint32_t* ref = reference_.data();
    coding_.clear();
    int64_t a0 = -1;  // before the first column
    size_t colour = 0;  // of a0's pixel: 0 white, 1 black
    size_t k = 0;
    const auto run = [&](size_t runColour, int64_t& length) {
        length = 0;
        for (;;) {
            bits.Fill();
            const RunEntry& e = tables.runs[runColour][bits.Peek(kRunBits)];
            if (e.length == 0) return false;
            bits.Skip(e.length);
            length += e.run;
            if (!e.makeUp) return true;
            if (length > columns) return false;
        }
    };
    while (a0 < columns) {
        if (coding_.size() > maxChanges) return false;
        // b1: the first change of the row above right of a0 to the colour
        // opposite a0's, found from the last one (a vertical mode may have
        // put a0 left of it); the sentinels at the row's end stop the search.
        while (k > 0 && ref[k - 1] > a0) --k;
        while (ref[k] <= a0) ++k;
        if ((k & 1) != colour) ++k;
        const int64_t b1 = ref[k], b2 = ref[k + 1];
        bits.Fill();
        const ModeEntry& m = tables.modes[bits.Peek(kModeBits)];
        if (m.length == 0) return false;
        bits.Skip(m.length);
        switch (m.mode) {
            case Mode::Pass:
                a0 = b2;
                break;
            case Mode::Horizontal: {
                int64_t first = 0, second = 0;
                if (!run(colour, first) || !run(colour ^ 1, second)) return false;
                const int64_t a1 = std::max<int64_t>(a0, 0) + first, a2 = a1 + second;
                if (a2 > columns) return false;
                coding_.push_back(static_cast<uint32_t>(a1));
                coding_.push_back(static_cast<uint32_t>(a2));
                a0 = a2;
                break;
            }
            case Mode::Vertical: {
                const int64_t a1 = b1 + m.offset;
                if (a1 < std::max<int64_t>(a0, 0) || a1 > columns) return false;
                coding_.push_back(static_cast<uint32_t>(a1));
                a0 = a1;
                colour ^= 1;
                break;
            }
            case Mode::Invalid: return false;
        }
    }
    if (bits.Overrun() || bits.Failed()) return false;
    coding_.insert(coding_.end(), 3, strip_.columns);
    reference_.swap(coding_);
    return true;
}

}  // namespace vlm
