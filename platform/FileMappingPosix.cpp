// Temporary files and mapped views on POSIX: mkostemp, posix_fallocate, mmap.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/FileMapping.h"
#include "platform/FileMappingSeam.h"

namespace vlm {
namespace {



// Makes scratch files without a lasting name, reserves their disk space, and gives access to them
// through mapped memory or positioned writes. A TempFile comes first; FileMapping::Create then
// reserves its blocks and takes a duplicate of its descriptor, which MapView and Write use.
// Ownership passes on a move, leaving the source without a handle or view. A failed system call
// while creating or mapping yields an empty object, so callers must check what they get. The main
// steps consult the test seam, which also hears of reserved bytes and new views.
int Fd(NativeHandle handle) { return static_cast<int>(handle); }

uint32_t PageSize() {
    static const uint32_t pageSize = [] {
        const long value = sysconf(_SC_PAGESIZE);
        // sysconf reports an error as -1, so a result that is not positive falls back to 4096.
        return value > 0 ? static_cast<uint32_t>(value) : 4096u;
    }();
    return pageSize;
}

// $TMPDIR when set and not empty, else /tmp; empty when the folder is missing.
// `countCall` false keeps the look-up out of the test seam's count of calls.
std::string FindTempFolder(bool countCall = true) {
    if (countCall && detail::InjectedFailure(detail::FileMappingOp::FindTempFolder)) return {};
    const char* env = std::getenv("TMPDIR");
    std::string folder = (env != nullptr && env[0] != '\0') ? env : "/tmp";
    struct stat info {};
    // stat follows symbolic links, so a link to a folder is accepted. Trailing slashes are then
    // cut, "/var/tmp//" becoming "/var/tmp", while a lone "/" stays.
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

}  // namespace

uint32_t AllocationGranularity() {
    const uint32_t forced = detail::ForcedAllocationGranularity();
    return forced != 0 ? forced : PageSize();
}

// ---- TempFile ---------------------------------------------------------------

TempFile::TempFile(TempFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), name_(std::move(other.name_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    // Without this test a self-assignment would close the very descriptor it is meant to keep.
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, kNoHandle);
        name_ = std::move(other.name_);
    }
    return *this;
}

TempFile TempFile::Create() {
    TempFile file;
    const std::string folder = FindTempFolder();
    if (folder.empty()) return file;
    if (detail::InjectedFailure(detail::FileMappingOp::CreateFile)) return file;
    // The root already ends in a slash: "/tmp" gives "/tmp/GDALExt", "/" gives "/GDALExt".
    const std::string prefix = folder + (folder == "/" ? "" : "/") + "GDALExt";
    // An unnamed file leaves nothing behind whenever the process dies; a
    // named one would stay if the process died between creating and removing it.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        file.handle_ = fd;
        // The file has no name of its own here, so name_ holds just the prefix, with no unique
        // ending.
        file.name_ = prefix;
        return file;
    }
    // These errors can mean that the kernel or file system lacks O_TMPFILE, so a named file is
    // worth trying. Others, such as a full disk or denied access, end the attempt.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return file;
    std::vector<char> name(prefix.begin(), prefix.end());
    // mkostemp overwrites the six X characters in place, hence a writable, null-terminated buffer
    // instead of the string itself.
    name.insert(name.end(), {'X', 'X', 'X', 'X', 'X', 'X', '\0'});
    // mkostemp makes the file with mode 0600 and exclusive creation; the
    // descriptor is not inherited by programs the host starts.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return file;
    // Removing the name at once is this platform's delete-on-close.
    ::unlink(name.data());
    file.handle_ = fd;
    file.name_ = name.data();
    return file;
}

void TempFile::Close() noexcept {
    if (handle_ != kNoHandle) ::close(Fd(handle_));
    handle_ = kNoHandle;
    name_.clear();
}

// ---- MappedView -------------------------------------------------------------

MappedView::MappedView(MappedView&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      offset_(std::exchange(other.offset_, 0)) {}

MappedView& MappedView::operator=(MappedView&& other) noexcept {
    if (this != &other) {
        Unmap();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        offset_ = std::exchange(other.offset_, 0);
    }
    return *this;
}

bool MappedView::Unmap() noexcept {
    if (data_ == nullptr) return true;
    // An injected failure changes only the result: the memory is still unmapped and the fields
    // cleared, so a test leaks nothing. An empty view returns earlier and is not counted.
    const bool injected = detail::InjectedFailure(detail::FileMappingOp::UnmapView);
    const bool unmapped = ::munmap(data_, size_) == 0;
    data_ = nullptr;
    size_ = 0;
    offset_ = 0;
    return unmapped && !injected;
}

// ---- FileMapping ------------------------------------------------------------

FileMapping::FileMapping(FileMapping&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)),
      mapping_(std::exchange(other.mapping_, kNoHandle)),
      size_(std::exchange(other.size_, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, kNoHandle);
        mapping_ = std::exchange(other.mapping_, kNoHandle);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

FileMapping FileMapping::Create(const TempFile& file, uint64_t size) {
    FileMapping mapping;
    // off_t is signed, so a size above INT64_MAX would turn negative in the cast below.
    if (!file.IsOpen() || size == 0 || size > static_cast<uint64_t>(INT64_MAX)) return mapping;
    if (detail::InjectedFailure(detail::FileMappingOp::Reserve)) return mapping;
    int error = 0;
    do {
        // Reserving real blocks now makes a full disk fail here; in a sparse file it would surface
        // as a SIGBUS on a write through a view. The call returns its error number and does not
        // set errno, so the loop tests the result.
        error = ::posix_fallocate(Fd(file.handle_), 0, static_cast<off_t>(size));
    } while (error == EINTR);
    if (error != 0) return mapping;
    if (detail::InjectedFailure(detail::FileMappingOp::CreateMapping)) return mapping;
    // With a descriptor of its own the mapping keeps working after the TempFile is closed; the
    // unlinked file lives until its last descriptor and view are gone.
    const int fd = ::fcntl(Fd(file.handle_), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return mapping;
    mapping.handle_ = fd;
    mapping.size_ = size;
    // Close takes back the same amount, so size_ must stay unchanged while the handle is held.
    detail::NoteReservedBytes(static_cast<int64_t>(size));
    return mapping;
}

void FileMapping::Close() noexcept {
    if (handle_ != kNoHandle) {
        ::close(Fd(handle_));
        detail::NoteReservedBytes(-static_cast<int64_t>(size_));
    }
    handle_ = kNoHandle;
    size_ = 0;
}

bool TempVolumeSpace(uint64_t& freeBytes, uint64_t& totalBytes) {
    // Both results stay 0 when the look-up fails.
    freeBytes = totalBytes = 0;
    if (detail::SimulatedTempVolume(freeBytes, totalBytes)) return true;
    const std::string folder = FindTempFolder(/*countCall=*/false);
    struct statvfs volume {};
    if (folder.empty() || ::statvfs(folder.c_str(), &volume) != 0) return false;
    // Block counts are in units of f_frsize, and f_bavail leaves out blocks kept for privileged
    // users. Widening before the multiplication keeps large volumes from overflowing a narrower
    // type.
    freeBytes = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
    totalBytes = static_cast<uint64_t>(volume.f_blocks) * volume.f_frsize;
    return true;
}

bool FileMapping::Write(uint64_t offset, const uint8_t* data, uint64_t length) const {
    if (detail::InjectedFailure(detail::FileMappingOp::Write)) return false;
    // Testing offset first keeps the subtraction from wrapping, as offset + length could. With
    // size_ 4096 and offset 4000, a length of 96 passes and 97 is refused.
    if (handle_ == kNoHandle || data == nullptr || offset > size_ || length > size_ - offset) return false;
    while (length > 0) {
        // pwrite leaves the shared file position alone, and it may write less than asked, so the
        // loop advances by what was really written.
        const ssize_t written = ::pwrite(Fd(handle_), data, static_cast<size_t>(length),
                                         static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        // A result of 0 counts as failure, since retrying without progress could loop forever.
        if (written <= 0) return false;
        data += written;
        offset += static_cast<uint64_t>(written);
        length -= static_cast<uint64_t>(written);
    }
    return true;
}

MappedView FileMapping::MapView(uint64_t offset, uint64_t length, ViewAccess access) const {
    MappedView view;
    if (detail::InjectedFailure(detail::FileMappingOp::MapView)) return view;
    const uint32_t granularity = AllocationGranularity();
    // The offset must suit both the granularity in force and the real page size, which mmap
    // demands. With 4096-byte pages and a forced 65536, offset 4096 is refused; a forced 1024 lets
    // offset 1024 past the first test but not the second. The length need not be a multiple of
    // either.
    if (handle_ == kNoHandle || length == 0 || offset % granularity != 0 || offset % PageSize() != 0 ||
        offset > size_ || length > size_ - offset) {
        return view;
    }
    const int protection = access == ViewAccess::Write ? PROT_READ | PROT_WRITE : PROT_READ;
    // A shared mapping carries stores through to the file, where other views see them; a private
    // one would keep them in its own copies.
    const int flags = MAP_SHARED;
    void* base = ::mmap(nullptr, static_cast<size_t>(length), protection, flags, Fd(handle_),
                        static_cast<off_t>(offset));
    if (base == MAP_FAILED) return view;
    view.data_ = static_cast<uint8_t*>(base);
    view.size_ = static_cast<size_t>(length);
    view.offset_ = offset;
    detail::ReportMappedView(offset, length, access);
    return view;
}

// ---- test hooks -------------------------------------------------------------

struct TempFileStatAccess {
    // A named struct can be granted access to the private handle_, which the free function below
    // could not read by itself.
    static int Descriptor(const TempFile& file) { return Fd(file.handle_); }
};

namespace detail {

bool StatTempFile(const TempFile& file, TempFileStat& stat) {
    struct stat info {};
    const int fd = TempFileStatAccess::Descriptor(file);
    if (fd < 0 || ::fstat(fd, &info) != 0) return false;
    stat.mode = static_cast<uint32_t>(info.st_mode & 07777);
    // An unnamed or unlinked file shows 0 links.
    stat.links = static_cast<uint64_t>(info.st_nlink);
    stat.size = static_cast<uint64_t>(info.st_size);
    // st_blocks counts 512-byte units whatever the file system's block size: 8 blocks are 4096
    // bytes.
    stat.allocatedBytes = static_cast<uint64_t>(info.st_blocks) * 512u;
    char link[4096];
    const std::string fdPath = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating null, so the string is built from the returned length. If the
    // link cannot be read, location is left empty and the call still succeeds.
    const ssize_t length = ::readlink(fdPath.c_str(), link, sizeof link - 1);
    stat.location = length > 0 ? std::string(link, static_cast<size_t>(length)) : std::string();
    return true;
}

}  // namespace detail
}  // namespace vlm
