// Temporary files and bounded memory-mapped views of them: the only storage of
// the proxy pyramid. Each class owns one operating-system resource and is
// move-only, so every file, mapping and view is released on every way out.
//
// Thread-safety: objects carry no lock. Distinct objects may be used from
// different threads; one mapping may hand out views to several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vlm {

enum class ViewAccess { Read, Write };

// A descriptor on POSIX, a HANDLE on Windows; kNoHandle when there is none.
using NativeHandle = intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// Every view offset must be a multiple of this: the system page size on
// POSIX, dwAllocationGranularity (65,536) on Windows, unless a test has set
// another value (detail::SetAllocationGranularity). Read it afresh before
// working out offsets.
uint32_t AllocationGranularity();

// A private temporary file in the temporary folder, opened read-write.
// POSIX ($TMPDIR, else /tmp): mode 0600 and never visible in that folder; it
// is made without a name where the file system allows (O_TMPFILE), else named
// "GDALExt" plus a unique suffix and removed at once. Windows (GetTempPathW):
// a hidden, temporary, delete-on-close "GDALExt<hex>.tmp" that others may open
// only for reading, made by the same call that opens it so that no empty file
// is left if the process dies in between. Its data lives exactly as long as
// its last handle and its last view, and no other run can ever find it.
class TempFile {
public:
    TempFile() = default;
    ~TempFile() { Close(); }
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // A new file, or a closed object when the folder is missing or the file
    // cannot be made. The folder is looked up at every call.
    static TempFile Create();

    bool IsOpen() const { return handle_ != kNoHandle; }
    // POSIX: "<folder>/GDALExt" and, when the file had to be given a name, the
    // unique suffix it had before it was removed. Windows: the file's full
    // name in UTF-8. Empty when not open.
    const std::string& Name() const { return name_; }
    // Closes the descriptor; harmless when already closed.
    void Close() noexcept;

private:
    friend class FileMapping;
    friend struct TempFileStatAccess;
    NativeHandle handle_ = kNoHandle;
    std::string name_;
};

class FileMapping;

// One mapped range of a file. Unmapped by its destructor or by Unmap.
class MappedView {
public:
    MappedView() = default;
    ~MappedView() { Unmap(); }
    MappedView(MappedView&& other) noexcept;
    MappedView& operator=(MappedView&& other) noexcept;
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;

    bool IsMapped() const { return data_ != nullptr; }
    uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }
    // The file offset of Data()[0].
    uint64_t Offset() const { return offset_; }
    // Releases the view. False when the system refused; the object is empty
    // afterwards either way. True when nothing was mapped.
    bool Unmap() noexcept;

private:
    friend class FileMapping;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    uint64_t offset_ = 0;
};

// A mapping object over the first Size() bytes of a temporary file, from
// which views are mapped. It keeps its own reference to the file, so it and
// its views stay usable after the TempFile is closed.
class FileMapping {
public:
    FileMapping() = default;
    ~FileMapping() { Close(); }
    FileMapping(FileMapping&& other) noexcept;
    FileMapping& operator=(FileMapping&& other) noexcept;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    // Extends `file` to `size` zero bytes with every block reserved on disk,
    // so that writing through a view can never meet a full disk (which would
    // raise SIGBUS, or an in-page error on Windows, and kill the host). An
    // invalid object when the file is not open, `size` is 0, the blocks
    // cannot be reserved or the system fails (on Windows also when
    // CreateFileMappingW fails).
    static FileMapping Create(const TempFile& file, uint64_t size);

    bool IsValid() const { return handle_ != kNoHandle; }
    uint64_t Size() const { return size_; }
    void Close() noexcept;

    // Maps `length` bytes from `offset`, which must be a multiple of
    // AllocationGranularity(). An empty view when the mapping is not valid,
    // `length` is 0, the offset is not aligned, the range reaches past Size()
    // (the system would map it and fault on access), or the system fails.
    MappedView MapView(uint64_t offset, uint64_t length, ViewAccess access) const;
    // Writes `length` bytes at `offset` through the file, not through a view:
    // fresh pages of a reserved file are then filled whole instead of being
    // zeroed and faulted in one by one (several times faster here). The same
    // bounds as MapView apply, but for the alignment. False on failure.
    bool Write(uint64_t offset, const uint8_t* data, uint64_t length) const;

private:
    // Its own handle of the file (for Write; on POSIX views are mapped from
    // it too) and, on Windows, the mapping object views are mapped from.
    NativeHandle handle_ = kNoHandle;
    NativeHandle mapping_ = kNoHandle;
    uint64_t size_ = 0;
};

// The volume of the temporary folder (where TempFile::Create makes files):
// the bytes this process may still take there and its size. False when the
// folder is missing or the system cannot tell.
bool TempVolumeSpace(uint64_t& freeBytes, uint64_t& totalBytes);

namespace detail {

// A volume for TempVolumeSpace to report instead of the system's: `total`
// bytes in all, of which `free` were free when it was set, less what the
// mappings made since (FileMapping::Create) still reserve. Total 0 goes back
// to the system's volume.
void SimulateTempVolume(uint64_t total, uint64_t free);
// The simulated volume, when one is set (for the implementations).
bool SimulatedTempVolume(uint64_t& freeBytes, uint64_t& totalBytes);
// Bytes a mapping reserved (positive) or gave back (negative), for the
// simulated volume.
void NoteReservedBytes(int64_t bytes);

// Operations that tests can make fail.
enum class FileMappingOp {
    FindTempFolder,  // the temporary folder is reported missing
    CreateFile,      // the file cannot be made
    Reserve,         // reserving the blocks fails as on a full disk (ENOSPC, ERROR_DISK_FULL)
    CreateMapping,   // the mapping object cannot be made
    MapView,         // a view cannot be mapped
    UnmapView,       // unmapping is reported failed (the memory is released anyway)
    Write,           // writing through the file fails
};

// The `nth` call of `op` from now on fails (1: the next one); 0 cancels.
void FailFileMappingOp(FileMappingOp op, uint32_t nth);
// Cancels every pending failure.
void ClearFileMappingFaults();
// Calls of `op` so far in this process, failed ones included.
uint64_t FileMappingOpCount(FileMappingOp op);

// Granularity for view offsets; 0 restores the system page size. A value
// that is not a multiple of the page size makes every unaligned view fail.
void SetAllocationGranularity(uint32_t granularity);

// Called with the offset and length of every view mapped successfully,
// from the mapping thread; an empty function removes the observer.
void SetViewObserver(
    std::function<void(uint64_t offset, uint64_t length, ViewAccess access)> observer);

// What the system knows of an open temporary file.
struct TempFileStat {
    uint32_t mode = 0;            // POSIX: permission bits; Windows: FILE_ATTRIBUTE_* bits
    uint64_t links = 0;           // names in folders: 0 once removed (Windows: 1, the
                                  // name goes with the last handle)
    uint64_t size = 0;            // bytes
    uint64_t allocatedBytes = 0;  // blocks reserved on disk
    std::string location;         // where the system says the file lives
};
bool StatTempFile(const TempFile& file, TempFileStat& stat);

}  // namespace detail
}  // namespace vlm
