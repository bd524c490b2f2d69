// Temporary files and mapped views on POSIX: mkostemp, posix_fallocate, mmap.
#include "platform/FileMapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace vlm {
namespace {

constexpr size_t kOpCount = 6;

std::array<std::atomic<uint64_t>, kOpCount> opCalls{};
std::array<std::atomic<uint64_t>, kOpCount> opFailAt{};  // 0: no failure pending
std::atomic<uint32_t> granularityOverride{0};

std::mutex observerMutex;
std::function<void(uint64_t, uint64_t, ViewAccess)> viewObserver;
std::atomic<bool> observerSet{false};

// Counts the call and says whether it is the one a test asked to fail.
bool InjectedFailure(detail::FileMappingOp op) {
    const size_t index = static_cast<size_t>(op);
    const uint64_t call = opCalls[index].fetch_add(1) + 1;
    uint64_t failAt = opFailAt[index].load();
    return failAt != 0 && failAt == call && opFailAt[index].compare_exchange_strong(failAt, 0);
}

uint32_t PageSize() {
    static const uint32_t pageSize = [] {
        const long value = sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<uint32_t>(value) : 4096u;
    }();
    return pageSize;
}

// $TMPDIR when set and not empty, else /tmp; empty when the folder is missing.
std::string FindTempFolder() {
    if (InjectedFailure(detail::FileMappingOp::FindTempFolder)) return {};
    const char* env = std::getenv("TMPDIR");
    std::string folder = (env != nullptr && env[0] != '\0') ? env : "/tmp";
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

}  // namespace

uint32_t AllocationGranularity() {
    const uint32_t forced = granularityOverride.load();
    return forced != 0 ? forced : PageSize();
}

// ---- TempFile ---------------------------------------------------------------

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
    }
    return *this;
}

TempFile TempFile::Create() {
    TempFile file;
    const std::string folder = FindTempFolder();
    if (folder.empty()) return file;
    if (InjectedFailure(detail::FileMappingOp::CreateFile)) return file;
    std::string pattern = folder + (folder == "/" ? "" : "/") + "GDALExtXXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp makes the file with mode 0600 and exclusive creation; the
    // descriptor is not inherited by programs the host starts.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return file;
    // Removing the name at once is this platform's delete-on-close.
    ::unlink(name.data());
    file.fd_ = fd;
    file.name_ = name.data();
    return file;
}

void TempFile::Close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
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
    const bool injected = InjectedFailure(detail::FileMappingOp::UnmapView);
    const bool unmapped = ::munmap(data_, size_) == 0;
    data_ = nullptr;
    size_ = 0;
    offset_ = 0;
    return unmapped && !injected;
}

// ---- FileMapping ------------------------------------------------------------

FileMapping::FileMapping(FileMapping&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

FileMapping FileMapping::Create(const TempFile& file, uint64_t size) {
    FileMapping mapping;
    if (!file.IsOpen() || size == 0 || size > static_cast<uint64_t>(INT64_MAX)) return mapping;
    if (InjectedFailure(detail::FileMappingOp::Reserve)) return mapping;
    int error = 0;
    do {
        error = ::posix_fallocate(file.fd_, 0, static_cast<off_t>(size));
    } while (error == EINTR);
    if (error != 0) return mapping;
    if (InjectedFailure(detail::FileMappingOp::CreateMapping)) return mapping;
    const int fd = ::fcntl(file.fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return mapping;
    mapping.fd_ = fd;
    mapping.size_ = size;
    return mapping;
}

void FileMapping::Close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

MappedView FileMapping::MapView(uint64_t offset, uint64_t length, ViewAccess access) const {
    MappedView view;
    if (InjectedFailure(detail::FileMappingOp::MapView)) return view;
    const uint32_t granularity = AllocationGranularity();
    if (fd_ < 0 || length == 0 || offset % granularity != 0 || offset % PageSize() != 0 ||
        offset > size_ || length > size_ - offset) {
        return view;
    }
    const int protection = access == ViewAccess::Write ? PROT_READ | PROT_WRITE : PROT_READ;
    void* base = ::mmap(nullptr, static_cast<size_t>(length), protection, MAP_SHARED, fd_,
                        static_cast<off_t>(offset));
    if (base == MAP_FAILED) return view;
    view.data_ = static_cast<uint8_t*>(base);
    view.size_ = static_cast<size_t>(length);
    view.offset_ = offset;
    if (observerSet.load()) {
        std::lock_guard<std::mutex> guard(observerMutex);
        if (viewObserver) viewObserver(offset, length, access);
    }
    return view;
}

// ---- test hooks -------------------------------------------------------------

struct TempFileStatAccess {
    static int Descriptor(const TempFile& file) { return file.fd_; }
};

namespace detail {

void FailFileMappingOp(FileMappingOp op, uint32_t nth) {
    const size_t index = static_cast<size_t>(op);
    opFailAt[index].store(nth == 0 ? 0 : opCalls[index].load() + nth);
}

void ClearFileMappingFaults() {
    for (auto& failAt : opFailAt) failAt.store(0);
}

uint64_t FileMappingOpCount(FileMappingOp op) { return opCalls[static_cast<size_t>(op)].load(); }

void SetAllocationGranularity(uint32_t granularity) { granularityOverride.store(granularity); }

void SetViewObserver(std::function<void(uint64_t, uint64_t, ViewAccess)> observer) {
    std::lock_guard<std::mutex> guard(observerMutex);
    viewObserver = std::move(observer);
    observerSet.store(static_cast<bool>(viewObserver));
}

bool StatTempFile(const TempFile& file, TempFileStat& stat) {
    struct stat info {};
    const int fd = TempFileStatAccess::Descriptor(file);
    if (fd < 0 || ::fstat(fd, &info) != 0) return false;
    stat.mode = static_cast<uint32_t>(info.st_mode & 07777);
    stat.links = static_cast<uint64_t>(info.st_nlink);
    stat.size = static_cast<uint64_t>(info.st_size);
    stat.allocatedBytes = static_cast<uint64_t>(info.st_blocks) * 512u;
    return true;
}

}  // namespace detail
}  // namespace vlm
