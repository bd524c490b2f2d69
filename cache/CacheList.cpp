// The registry: registration, reference counts, lookup.
#include "cache/CacheList.h"

#include <atomic>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/ImageCache.h"
#include "cache/ProxyWorker.h"
#include "platform/Thread.h"
#include "raster/OpenRasterDataset.h"

namespace vlm {
namespace {

// Lives from the library's load to its unload. Entries are destroyed only by
// FreeBitmap (or a failed registration), never by the registry: at unload an
// entry still registered is left as it is. A build still running is
// cancelled; where statics may wait for threads (POSIX, at process exit) the
// worker is joined, so that it stops before the libraries it uses go. On
// Windows the worker holds the module loaded while it runs, so these statics
// go either on the worker itself as it ends or at process exit, and waiting
// there would only wait under the loader lock for a thread that needs it.
struct Registry {
    RecursiveLock lock;
    std::unordered_map<std::wstring, ImageCache*> entries;
    uint64_t registrations = 0;  // ever made, for their order
    std::atomic<uint64_t> spaceFreed{0};  // NoteTempSpaceFreed's calls, any thread
    detail::WorkerHandle worker;

    ~Registry() {
        std::unique_ptr<Thread> thread;
        {
            LockGuard guard(lock);
            for (auto& [name, entry] : entries) {
                entry->CancelBuild();
                entry->StopStatistics(StaticsMayWaitForThreads());
            }
            thread = std::move(worker.thread);
        }
        if (!thread) return;
        if (StaticsMayWaitForThreads()) {
            thread->Join();
        } else {
            thread->Detach();
        }
    }
};

Registry registry;

Registry& TheRegistry() { return registry; }

}  // namespace

namespace detail {

RecursiveLock& RegistryLock() { return TheRegistry().lock; }

ImageCache* FirstWaitingEntry() {
    // The image the host asked for a picture last, then the first registered.
    ImageCache* first = nullptr;
    for (auto& [name, entry] : TheRegistry().entries) {
        if (entry->proxyReady || entry->Dataset() == nullptr || entry->cancelled.load() ||
            entry->registration != ImageCache::Registration::Loaded)
            continue;
        if (entry->waitsForSpace.load() &&
            entry->spaceCountAtBuild.load() == TheRegistry().spaceFreed.load())
            continue;
        if (first == nullptr) {
            first = entry;
            continue;
        }
        const uint64_t asked = entry->lastAsked.load(), firstAsked = first->lastAsked.load();
        if (asked > firstAsked ||
            (asked == firstAsked && entry->registrationOrder < first->registrationOrder))
            first = entry;
    }
    return first;
}

void NoteTempSpaceFreed(bool startWorker) {
    Registry& registry = TheRegistry();
    // Counted first: a worker deciding to end under the lock either sees the
    // count or is followed by the start below.
    registry.spaceFreed.fetch_add(1);
    if (!startWorker) return;
    LockGuard guard(registry.lock);
    for (auto& [name, entry] : registry.entries) {
        if (entry->waitsForSpace.load()) {
            StartWorker();
            return;
        }
    }
}

uint64_t TempSpaceFreedCount() { return TheRegistry().spaceFreed.load(); }

void NoteAskedForPicture(ImageCache& entry) {
    static std::atomic<uint64_t> asked{0};
    entry.lastAsked.store(++asked);
}

WorkerHandle& Worker() { return TheRegistry().worker; }

size_t RegisteredCount() {
    LockGuard guard(TheRegistry().lock);
    return TheRegistry().entries.size();
}

uint32_t RequestsOn(const wchar_t* fileName) {
    LockGuard guard(TheRegistry().lock);
    const auto position = TheRegistry().entries.find(fileName);
    return position == TheRegistry().entries.end() ? 0 : position->second->users;
}

}  // namespace detail

namespace {

// With the registry lock held: true when nothing holds the entry any more,
// so that it must be destroyed now. An entry in the middle of its proxy job is
// left to the worker, which destroys it once the cancelled build has stopped:
// destroying it here would wait for that, with the registry lock held.
bool Unused(Registry& registry, ImageCache* entry) {
    if (entry->refCount != 0 || entry->users != 0) return false;
    if (registry.worker.current == entry) {
        registry.worker.currentFreed = true;
        return false;
    }
    return true;
}

// A registration that failed: its key goes at once, so that the next
// registration loads the file afresh; waiting registrations drop their own
// references as they wake. The caller holds the entry's requestLock, which is
// released here before the entry may be destroyed.
ImageCache* FailRegistration(Registry& registry, ImageCache* entry) {
    bool destroy = false;
    {
        LockGuard guard(registry.lock);
        entry->registration = ImageCache::Registration::Failed;
        const auto position = registry.entries.find(entry->fileName);
        if (position != registry.entries.end() && position->second == entry)
            registry.entries.erase(position);
        --entry->refCount;
        --entry->users;
        destroy = Unused(registry, entry);
    }
    entry->requestLock.unlock();
    if (destroy) delete entry;
    return nullptr;
}

// The registration of a name that is not in the map yet: `fresh` is inserted
// with its requestLock held, so that others who find it wait for its load.
// `inserted` false when another thread inserted the name first (then nothing
// changed); otherwise the entry, or null when its load failed.
ImageCache* InsertAndLoad(Registry& registry, std::unique_ptr<ImageCache> fresh,
                          bool& inserted) {
    ImageCache* entry = fresh.get();
    entry->requestLock.lock();
    {
        LockGuard guard(registry.lock);
        inserted = registry.entries.try_emplace(entry->fileName, entry).second;
        if (!inserted) {
            entry->requestLock.unlock();
            return nullptr;
        }
        entry->registrationOrder = ++registry.registrations;
        fresh.release();
    }

    if (!entry->LoadInfo()) return FailRegistration(registry, entry);
    std::wstring fullPath;
    GDALDataset* dataset = OpenRasterDataset(entry->fileName.c_str(), &fullPath);
    if (dataset == nullptr) return FailRegistration(registry, entry);
    // The statistics, then the pyramid: the build reads them.
    StoreDataset(*entry, dataset, std::move(fullPath));
    entry->StartStatistics();
    {
        LockGuard guard(registry.lock);
        entry->registration = ImageCache::Registration::Loaded;
        --entry->users;
        StartWorker();
    }
    entry->requestLock.unlock();
    return entry;
}

// A second registration of a name that is still loading: its reference is
// taken; it waits for the load and keeps the reference only if that load
// succeeded.
ImageCache* AwaitLoad(Registry& registry, ImageCache* entry) {
    // The loading registration holds requestLock until its outcome is known.
    entry->requestLock.lock();
    entry->requestLock.unlock();
    bool destroy = false;
    ImageCache* result = entry;
    {
        LockGuard guard(registry.lock);
        --entry->users;
        if (entry->registration != ImageCache::Registration::Loaded) {
            --entry->refCount;
            destroy = Unused(registry, entry);
            result = nullptr;
        }
    }
    if (destroy) delete entry;
    return result;
}

}  // namespace

ImageCache* DoInitBitmap(const wchar_t* fileName) {
    Registry& registry = TheRegistry();
    const std::wstring fname(fileName);
    for (;;) {
        ImageCache* loading = nullptr;
        {
            LockGuard guard(registry.lock);
            const auto position = registry.entries.find(fname);
            if (position != registry.entries.end()) {
                ImageCache* entry = position->second;
                ++entry->refCount;
                if (entry->registration == ImageCache::Registration::Loaded) return entry;
                ++entry->users;
                loading = entry;
            }
        }
        if (loading != nullptr) return AwaitLoad(registry, loading);

        // A new name: the entry (with its many locks) is made only now, and
        // outside the registry lock.
        auto fresh = std::make_unique<ImageCache>();
        fresh->fileName = fname;
        fresh->refCount = 1;
        fresh->users = 1;
        bool inserted = false;
        ImageCache* entry = InsertAndLoad(registry, std::move(fresh), inserted);
        if (inserted) return entry;
        // Another thread registered the name meanwhile: join that registration.
    }
}

bool FreeBitmap(const wchar_t* fileName) {
    Registry& registry = TheRegistry();
    ImageRequest request(fileName);
    ImageCache* entry = request.Entry();
    if (entry == nullptr) return false;
    LockGuard guard(registry.lock);
    if (--entry->refCount == 0) {
        entry->CancelBuild();
        registry.entries.erase(entry->fileName);
        // Destroyed as the request ends, once nothing else holds it.
    }
    return true;
}

ImageRequest::ImageRequest(const wchar_t* fileName) {
    Registry& registry = TheRegistry();
    {
        LockGuard guard(registry.lock);
        const auto position = registry.entries.find(fileName);
        if (position == registry.entries.end()) return;
        entry_ = position->second;
        ++entry_->users;
    }
    entry_->requestLock.lock();
    LockGuard guard(registry.lock);
    // Freed, or its registration failed, while this request waited.
    usable_ = entry_->refCount > 0 &&
              entry_->registration == ImageCache::Registration::Loaded;
}

ImageRequest::~ImageRequest() {
    if (entry_ == nullptr) return;
    Registry& registry = TheRegistry();
    entry_->requestLock.unlock();
    bool destroy = false;
    {
        LockGuard guard(registry.lock);
        --entry_->users;
        destroy = Unused(registry, entry_);
    }
    if (destroy) delete entry_;
}

void StoreDataset(ImageCache& entry, GDALDataset* dataset, std::wstring fullPath) {
    LockGuard guard(TheRegistry().lock);
    entry.openedPath = std::move(fullPath);
    entry.SetDataset(dataset);
}

void StartPyramid() {
    LockGuard guard(TheRegistry().lock);
    StartWorker();
}

ImageCache* FindEntry(const wchar_t* fileName) {
    Registry& registry = TheRegistry();
    LockGuard guard(registry.lock);
    const auto position = registry.entries.find(fileName);
    return position == registry.entries.end() ? nullptr : position->second;
}

void GetImageSize(const wchar_t* fileName, float size[2]) {
    size[0] = size[1] = 0.0f;
    ImageRequest request(fileName);
    if (const ImageCache* entry = request.Entry()) {
        size[0] = static_cast<float>(entry->width);
        size[1] = static_cast<float>(entry->height);
    }
}

int32_t GetProxyState(const wchar_t* fileName, float* progress) {
    Registry& registry = TheRegistry();
    *progress = 0.0f;
    LockGuard guard(registry.lock);
    const auto position = registry.entries.find(fileName);
    if (position == registry.entries.end()) return static_cast<int32_t>(ProxyState::NotRegistered);
    const ImageCache* entry = position->second;
    const int32_t state = entry->proxyState.load();
    if (state == static_cast<int32_t>(ProxyState::Building)) {
        *progress = entry->progress.Fraction();
    } else if (state == static_cast<int32_t>(ProxyState::Ready) ||
               state == static_cast<int32_t>(ProxyState::WithoutPyramid)) {
        *progress = 1.0f;
    }
    return state;
}

void CancelEveryBuild() {
    std::vector<ImageCache*> registered;
    {
        LockGuard guard(TheRegistry().lock);
        for (auto& [name, entry] : TheRegistry().entries) {
            entry->CancelBuild();
            registered.push_back(entry);
        }
    }
    // Their statistics read the datasets too; they stop at their next step.
    // Waited for without the registry lock: tear-down runs with no other
    // export in flight, so none of these entries goes meanwhile.
    for (ImageCache* entry : registered) entry->StopStatistics();
}

void WaitForWorker() { JoinWorker(); }

}  // namespace vlm
