// Windows implementation of ReadOnlyFile: the runtime's _wopen in binary mode
// on the UTF-16 form of the UTF-8 path, _read, _close.
#include "platform/FileRead.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/NameConversion.h"

namespace vlm {

std::unique_ptr<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path) {
    std::vector<wchar_t> wide(path.size() + 1);
    if (!WideNameFromUtf8(path.c_str(), wide.data(), wide.size())) return nullptr;
    // Binary: text mode would fold CR LF and stop at 0x1A, both ordinary
    // bytes of UTF-16 text. Others may keep the file open, even for writing.
    const int fd = ::_wsopen(wide.data(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO);
    if (fd < 0) return nullptr;
    return std::unique_ptr<ReadOnlyFile>(new ReadOnlyFile(fd));
}

ReadOnlyFile::~ReadOnlyFile() { ::_close(fd_); }

int64_t ReadOnlyFile::Read(void* out, size_t bytes) {
    auto* cursor = static_cast<unsigned char*>(out);
    size_t done = 0;
    while (done < bytes) {
        const size_t left = bytes - done;
        const unsigned int want = left > INT_MAX ? INT_MAX : static_cast<unsigned int>(left);
        const int n = ::_read(fd_, cursor + done, want);
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

}  // namespace vlm
