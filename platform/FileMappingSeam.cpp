// The file-mapping test seam's state and its test hooks, the same on both
// systems.
#include "platform/FileMappingSeam.h"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

namespace vlm {
namespace {

// Holds the process-wide state with which tests steer and watch the file-mapping code. Each
// operation has a call counter and the number of the call due to fail; InjectedFailure advances
// the first and compares it with the second. The simulated volume subtracts the bytes reported by
// mappings from a fixed free figure. Operation values index the arrays directly, so they must stay
// below this count.
constexpr size_t kOpCount = 7;

std::array<std::atomic<uint64_t>, kOpCount> opCalls{};
std::array<std::atomic<uint64_t>, kOpCount> opFailAt{};  // 0: no failure pending
std::atomic<uint32_t> granularityOverride{0};

std::mutex observerMutex;
std::function<void(uint64_t, uint64_t, ViewAccess)> viewObserver;
std::atomic<bool> observerSet{false};

// The simulated volume: its size (0 for none), its free bytes when set and
// what the mappings made since reserve.
std::atomic<uint64_t> simulatedTotal{0};
std::atomic<uint64_t> simulatedFree{0};
std::atomic<int64_t> reservedSince{0};

}  // namespace

namespace detail {

void SimulateTempVolume(uint64_t total, uint64_t free) {
    // Starts the tally afresh, and stores the total last because a nonzero total is what switches
    // the simulation on.
    reservedSince.store(0);
    simulatedFree.store(free);
    simulatedTotal.store(total);
}

bool SimulatedTempVolume(uint64_t& freeBytes, uint64_t& totalBytes) {
    totalBytes = simulatedTotal.load();
    if (totalBytes == 0) return false;
    const int64_t reserved = reservedSince.load();
    const uint64_t free = simulatedFree.load();
    // With 100 bytes free, 30 reserved leave 70 and 120 leave 0 instead of wrapping. The tally
    // turns negative when mappings made before the simulation began are closed; free space then
    // stays at 100.
    freeBytes = reserved <= 0                                ? free
                : static_cast<uint64_t>(reserved) >= free ? 0
                                                          : free - static_cast<uint64_t>(reserved);
    return true;
}

void NoteReservedBytes(int64_t bytes) { reservedSince.fetch_add(bytes); }

bool InjectedFailure(FileMappingOp op) {
    const size_t index = static_cast<size_t>(op);
    // fetch_add returns the old count, so adding 1 numbers calls from 1 and leaves 0 free to mean
    // no failure.
    const uint64_t call = opCalls[index].fetch_add(1) + 1;
    uint64_t failAt = opFailAt[index].load();
    // The exchange clears the request as it fires, so one request fails one call.
    return failAt != 0 && failAt == call && opFailAt[index].compare_exchange_strong(failAt, 0);
}

uint32_t ForcedAllocationGranularity() { return granularityOverride.load(); }

void ReportMappedView(uint64_t offset, uint64_t length, ViewAccess access) {
    // The flag spares the lock when no observer is set. The observer runs with the mutex held, so
    // it must not map a view or replace the observer itself.
    if (!observerSet.load()) return;
    std::lock_guard<std::mutex> guard(observerMutex);
    if (viewObserver) viewObserver(offset, length, access);
}

void FailFileMappingOp(FileMappingOp op, uint32_t nth) {
    const size_t index = static_cast<size_t>(op);
    // nth counts from now: after 5 calls, nth 2 stores 7, so the second call from here fails. An
    // nth of 0 cancels the request.
    opFailAt[index].store(nth == 0 ? 0 : opCalls[index].load() + nth);
}

void ClearFileMappingFaults() {
    // The call counters keep running; only pending failures are dropped.
    for (auto& failAt : opFailAt) failAt.store(0);
}

uint64_t FileMappingOpCount(FileMappingOp op) { return opCalls[static_cast<size_t>(op)].load(); }

void SetAllocationGranularity(uint32_t granularity) { granularityOverride.store(granularity); }

void SetViewObserver(std::function<void(uint64_t, uint64_t, ViewAccess)> observer) {
    std::lock_guard<std::mutex> guard(observerMutex);
    viewObserver = std::move(observer);
    observerSet.store(static_cast<bool>(viewObserver));
}

}  // namespace detail
}  // namespace vlm
