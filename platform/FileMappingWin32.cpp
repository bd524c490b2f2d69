// Temporary files and mapped views on Windows: GetTempPathW, GetTempFileNameW,
// CreateFileW (delete-on-close), CreateFileMappingW, MapViewOfFile.
#include <windows.h>

#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/FileMapping.h"
#include "platform/FileMappingSeam.h"

namespace vlm {
namespace {

constexpr DWORD kPathBufferSize = 4096;
constexpr const wchar_t* kPrefix = L"GDALExt";
// FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
// FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN (67,117,314).
constexpr DWORD kProxyFileFlags = FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN;
static_assert(kProxyFileFlags == 67117314, "proxy file flags");
// Names tried before falling back to a name the system makes for us.
constexpr int kNameAttempts = 256;

std::atomic<uint32_t> nameCounter{0};

HANDLE ToHandle(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }
NativeHandle FromHandle(HANDLE handle) { return reinterpret_cast<NativeHandle>(handle); }

uint32_t SystemGranularity() {
    static const uint32_t granularity = [] {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        return info.dwAllocationGranularity != 0 ? info.dwAllocationGranularity : 65536u;
    }();
    return granularity;
}

std::string Utf8(const wchar_t* wide) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return std::string();
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &out[0], bytes, nullptr, nullptr);
    out.resize(static_cast<size_t>(bytes) - 1);
    return out;
}

// The temporary folder with its trailing separator; false when the system
// names none or it is not a folder. `countCall` false keeps the look-up out
// of the test seam's count of calls.
bool FindTempFolder(wchar_t (&lpPathBuffer)[kPathBufferSize], bool countCall = true) {
    if (countCall && detail::InjectedFailure(detail::FileMappingOp::FindTempFolder)) return false;
    const DWORD length = GetTempPathW(kPathBufferSize, lpPathBuffer);
    if (length == 0 || length >= kPathBufferSize) return false;
    const DWORD attributes = GetFileAttributesW(lpPathBuffer);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A 16-bit number for GetTempFileNameW, never 0 (0 would make the file).
UINT NextUniqueNumber() {
    const uint32_t mixed = (GetCurrentProcessId() * 0x9E37u) ^ (GetTickCount() * 0x85EBu) ^
                           (nameCounter.fetch_add(1) * 0x2545u);
    const UINT unique = static_cast<UINT>(mixed & 0xFFFF);
    return unique != 0 ? unique : 1;
}

HANDLE OpenProxyFile(const wchar_t* name, DWORD disposition) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                       kProxyFileFlags, nullptr);
}

// Gives `file` `size` bytes with every cluster reserved, so that a write
// through a view can never meet a full disk. CreateFileMappingW alone is not
// enough: Wine grows the file sparsely, maps it, and the first write past the
// disk's free space is an unhandled page fault that ends the process. NTFS
// reserves clusters through the allocation size; where the file system does
// not support that (Wine answers STATUS_NOT_IMPLEMENTED), the file is
// written full of zeros, which reserves every block or fails with
// ERROR_DISK_FULL.
bool ReserveFile(HANDLE file, uint64_t size) {
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    const bool allocated =
        SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation) !=
        FALSE;
    if (!allocated) {
        const DWORD error = GetLastError();
        if (error != ERROR_CALL_NOT_IMPLEMENTED && error != ERROR_INVALID_FUNCTION &&
            error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED) {
            return false;  // ERROR_DISK_FULL among others
        }
        constexpr DWORD kChunk = 1u << 20;
        std::vector<uint8_t> zeros(kChunk, 0);
        uint64_t offset = 0;
        while (offset < size) {
            const DWORD want = static_cast<DWORD>(size - offset < kChunk ? size - offset : kChunk);
            OVERLAPPED position{};
            position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
            position.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD written = 0;
            if (!WriteFile(file, zeros.data(), want, &written, &position) || written != want)
                return false;
            offset += want;
        }
    }
    FILE_END_OF_FILE_INFO endOfFile{};
    endOfFile.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return SetFileInformationByHandle(file, FileEndOfFileInfo, &endOfFile, sizeof endOfFile) !=
           FALSE;
}

}  // namespace

uint32_t AllocationGranularity() {
    const uint32_t forced = detail::ForcedAllocationGranularity();
    return forced != 0 ? forced : SystemGranularity();
}

// ---- TempFile ---------------------------------------------------------------

TempFile::TempFile(TempFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), name_(std::move(other.name_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, kNoHandle);
        name_ = std::move(other.name_);
    }
    return *this;
}

TempFile TempFile::Create() {
    TempFile file;
    wchar_t lpPathBuffer[kPathBufferSize];
    if (!FindTempFolder(lpPathBuffer)) return file;
    if (detail::InjectedFailure(detail::FileMappingOp::CreateFile)) return file;
    wchar_t wszTempName[MAX_PATH];
    HANDLE handle = INVALID_HANDLE_VALUE;
    // With a number of our own, GetTempFileNameW only forms the name, and
    // CreateFileW makes the file already delete-on-close: there is no moment
    // in which a crash could leave an empty file behind. CREATE_NEW keeps
    // another file that happens to have the name untouched.
    for (int attempt = 0; attempt < kNameAttempts && handle == INVALID_HANDLE_VALUE; ++attempt) {
        if (GetTempFileNameW(lpPathBuffer, kPrefix, NextUniqueNumber(), wszTempName) == 0)
            return file;
        handle = OpenProxyFile(wszTempName, CREATE_NEW);
        const DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        // A name in use, or held by a file being deleted: try another.
        if (handle == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS &&
            error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED) {
            return file;
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        // A crowded folder: let the system pick a free number (it creates the
        // empty file), then open that file as delete-on-close.
        if (GetTempFileNameW(lpPathBuffer, kPrefix, 0, wszTempName) == 0) return file;
        handle = OpenProxyFile(wszTempName, CREATE_ALWAYS);
        if (handle == INVALID_HANDLE_VALUE) {
            DeleteFileW(wszTempName);
            return file;
        }
    }
    file.handle_ = FromHandle(handle);
    file.name_ = Utf8(wszTempName);
    return file;
}

void TempFile::Close() noexcept {
    if (handle_ != kNoHandle) CloseHandle(ToHandle(handle_));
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
    const bool injected = detail::InjectedFailure(detail::FileMappingOp::UnmapView);
    const bool unmapped = UnmapViewOfFile(data_) != FALSE;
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
    if (!file.IsOpen() || size == 0 || size > static_cast<uint64_t>(INT64_MAX)) return mapping;
    HANDLE fileHandle = ToHandle(file.handle_);
    if (detail::InjectedFailure(detail::FileMappingOp::Reserve)) return mapping;
    if (!ReserveFile(fileHandle, size)) return mapping;
    if (detail::InjectedFailure(detail::FileMappingOp::CreateMapping)) return mapping;
    HANDLE section = CreateFileMappingW(fileHandle, nullptr, PAGE_READWRITE,
                                        static_cast<DWORD>(size >> 32),
                                        static_cast<DWORD>(size & 0xFFFFFFFFu), nullptr);
    if (section == nullptr) return mapping;
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), fileHandle, GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        CloseHandle(section);
        return mapping;
    }
    mapping.handle_ = FromHandle(own);
    mapping.mapping_ = FromHandle(section);
    mapping.size_ = size;
    detail::NoteReservedBytes(static_cast<int64_t>(size));
    return mapping;
}

void FileMapping::Close() noexcept {
    // The mapping object first, then the file, as a level closes them.
    if (mapping_ != kNoHandle) CloseHandle(ToHandle(mapping_));
    if (handle_ != kNoHandle) {
        CloseHandle(ToHandle(handle_));
        detail::NoteReservedBytes(-static_cast<int64_t>(size_));
    }
    mapping_ = kNoHandle;
    handle_ = kNoHandle;
    size_ = 0;
}

bool TempVolumeSpace(uint64_t& freeBytes, uint64_t& totalBytes) {
    freeBytes = totalBytes = 0;
    if (detail::SimulatedTempVolume(freeBytes, totalBytes)) return true;
    wchar_t folder[kPathBufferSize];
    ULARGE_INTEGER available{}, total{};
    if (!FindTempFolder(folder, /*countCall=*/false) ||
        !GetDiskFreeSpaceExW(folder, &available, &total, nullptr))
        return false;
    freeBytes = available.QuadPart;
    totalBytes = total.QuadPart;
    return true;
}

bool FileMapping::Write(uint64_t offset, const uint8_t* data, uint64_t length) const {
    if (detail::InjectedFailure(detail::FileMappingOp::Write)) return false;
    if (handle_ == kNoHandle || data == nullptr || offset > size_ || length > size_ - offset)
        return false;
    constexpr uint64_t kMaxWrite = uint64_t{1} << 30;
    while (length > 0) {
        const DWORD want = static_cast<DWORD>(length < kMaxWrite ? length : kMaxWrite);
        // A positioned write: no shared file pointer between threads.
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
        position.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD written = 0;
        if (!WriteFile(ToHandle(handle_), data, want, &written, &position) || written == 0)
            return false;
        data += written;
        offset += written;
        length -= written;
    }
    return true;
}

MappedView FileMapping::MapView(uint64_t offset, uint64_t length, ViewAccess access) const {
    MappedView view;
    if (detail::InjectedFailure(detail::FileMappingOp::MapView)) return view;
    const uint32_t granularity = AllocationGranularity();
    // Past the end Windows refuses too, but a zero length would map the rest
    // of the mapping instead of nothing.
    if (mapping_ == kNoHandle || length == 0 || offset % granularity != 0 ||
        offset % SystemGranularity() != 0 || offset > size_ || length > size_ - offset ||
        length > SIZE_MAX) {
        return view;
    }
    const DWORD desired = access == ViewAccess::Write ? FILE_MAP_WRITE : FILE_MAP_READ;
    void* base = MapViewOfFile(ToHandle(mapping_), desired, static_cast<DWORD>(offset >> 32),
                               static_cast<DWORD>(offset & 0xFFFFFFFFu),
                               static_cast<SIZE_T>(length));
    if (base == nullptr) return view;
    view.data_ = static_cast<uint8_t*>(base);
    view.size_ = static_cast<size_t>(length);
    view.offset_ = offset;
    detail::ReportMappedView(offset, length, access);
    return view;
}

// ---- test hooks -------------------------------------------------------------

struct TempFileStatAccess {
    static HANDLE Handle(const TempFile& file) { return ToHandle(file.handle_); }
};

namespace detail {

bool StatTempFile(const TempFile& file, TempFileStat& stat) {
    if (!file.IsOpen()) return false;
    HANDLE handle = TempFileStatAccess::Handle(file);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return false;
    stat.mode = info.dwFileAttributes;
    stat.links = info.nNumberOfLinks;
    stat.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    FILE_STANDARD_INFO standard{};
    stat.allocatedBytes =
        GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)
            ? static_cast<uint64_t>(standard.AllocationSize.QuadPart)
            : 0;
    std::vector<wchar_t> path(kPathBufferSize);
    const DWORD length = GetFinalPathNameByHandleW(handle, path.data(),
                                                   static_cast<DWORD>(path.size()), 0);
    stat.location = length > 0 && length < path.size() ? Utf8(path.data()) : std::string();
    return true;
}

}  // namespace detail
}  // namespace vlm
