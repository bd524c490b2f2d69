// Reading the bytes of a small file from the start, for the library's own
// side files (the filter file beside the library).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vlm {

// A file opened read-only, in binary (bytes arrive exactly as stored), closed
// when the object goes. Not thread-safe: one reader per object.
class ReadOnlyFile {
public:
    // The opened file, or null when `path` cannot be opened for reading.
    static std::unique_ptr<ReadOnlyFile> Open(const std::string& path);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Reads up to `bytes` bytes into `out`, continuing after short reads until
    // `bytes` arrived or the file ended. The number of bytes read (less than
    // `bytes` only at the end of the file), or -1 on a read error.
    int64_t Read(void* out, size_t bytes);

    // Appends the rest of the file, but at most `maxBytes` bytes, to `out`.
    // Memory grows with the bytes actually there, not with `maxBytes`. False
    // on a read error (`out` then holds what arrived before it).
    bool ReadAtMost(uint64_t maxBytes, std::vector<uint8_t>& out);

private:
    explicit ReadOnlyFile(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace vlm
