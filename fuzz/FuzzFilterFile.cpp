// Fuzz target: arbitrary bytes as the filter file beside the library, read
// into buffers of sizes taken from the input.
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "host/RasterStartup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int32_t bufferSize = static_cast<int32_t>(data[0] | (data[1] << 8)) - 2;
    data += 2;
    size -= 2;
    char path[] = "/tmp/vlmfuzz-inf-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 0;
    const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (written) {
        // Room for what the reader may write, checked by the sanitizer.
        std::vector<wchar_t> buffer(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 1, L'x');
        vlm::detail::ReadFilterFile(path, bufferSize > 0 ? buffer.data() : nullptr, bufferSize);
    }
    unlink(path);
    return 0;
}
