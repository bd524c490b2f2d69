// Reading a whole small file through ReadOnlyFile::Read, the same on both
// systems.
#include "platform/FileRead.h"

namespace vlm {

bool ReadOnlyFile::ReadAtMost(uint64_t maxBytes, std::vector<uint8_t>& out) {
    // Chunked, so that a large limit with a small file costs only the file.
    constexpr size_t kChunk = 64 * 1024;
    uint64_t left = maxBytes;
    while (left > 0) {
        const size_t want = left < kChunk ? static_cast<size_t>(left) : kChunk;
        const size_t before = out.size();
        out.resize(before + want);
        const int64_t got = Read(out.data() + before, want);
        if (got < 0) {
            out.resize(before);
            return false;
        }
        out.resize(before + static_cast<size_t>(got));
        if (static_cast<size_t>(got) < want) break;
        left -= want;
    }
    return true;
}

}  // namespace vlm
