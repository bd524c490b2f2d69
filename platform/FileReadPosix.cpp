// POSIX implementation of ReadOnlyFile: open/read/close, retrying interrupted reads.
#include "platform/FileRead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vlm {

// Open gives the descriptor to an object that owns it until its destructor closes it, and Read
// advances that descriptor's file offset, so each call continues where the previous one stopped.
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
        // Zero means end of file: asked for 100 bytes with 60 left, the loop gets 60, then 0, and
        // returns 60.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

}  // namespace vlm
