// POSIX implementation of ReadOnlyFile: open/read/close, retrying interrupted reads.
#include "platform/FileRead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vlm {

std::unique_ptr<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    return std::unique_ptr<ReadOnlyFile>(new ReadOnlyFile(fd));
}

ReadOnlyFile::~ReadOnlyFile() { ::close(fd_); }

int64_t ReadOnlyFile::Read(void* out, size_t bytes) {
    auto* cursor = static_cast<unsigned char*>(out);
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::read(fd_, cursor + done, bytes - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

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
