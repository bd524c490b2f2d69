// The registry: registration, reference counts, lookup.
#include "cache/CacheList.h"

#include <memory>
#include <string>
#include <unordered_map>

#include "cache/ImageCache.h"
#include "cache/ProxyWorker.h"
#include "platform/Thread.h"
#include "raster/OpenRasterDataset.h"

namespace vlm {
namespace {

// Lives from the library's load to its unload. Entries are destroyed only by
// FreeBitmap (or a failed registration), never by the registry: at unload an
// entry still registered is left as it is. A worker still building is
// cancelled and joined first, so that no thread runs on in unloaded code.
struct Registry {
    RecursiveLock lock;
    std::unordered_map<std::wstring, ImageCache*> entries;
    detail::WorkerHandle worker;

    ~Registry() {
        std::unique_ptr<Thread> thread;
        {
            LockGuard guard(lock);
            for (auto& [name, entry] : entries) {
                entry->CancelBuild();
                entry->StopStatistics();
            }
            thread = std::move(worker.thread);
        }
        if (thread) thread->Join();
    }
};

Registry registry;

Registry& TheRegistry() { return registry; }

}  // namespace

namespace detail {

RecursiveLock& RegistryLock() { return TheRegistry().lock; }

ImageCache* FirstWaitingEntry() {
    for (auto& [name, entry] : TheRegistry().entries) {
        if (!entry->proxyReady && entry->Dataset() != nullptr && !entry->cancelled.load())
            return entry;
    }
    return nullptr;
}

WorkerHandle& Worker() { return TheRegistry().worker; }

size_t RegisteredCount() {
    LockGuard guard(TheRegistry().lock);
    return TheRegistry().entries.size();
}

}  // namespace detail

ImageCache* DoInitBitmap(const wchar_t* fileName) {
    Registry& registry = TheRegistry();
    std::wstring fname(fileName);
    auto fresh = std::make_unique<ImageCache>();
    fresh->refCount = 1;
    ImageCache* entry = fresh.get();
    {
        LockGuard guard(registry.lock);
        auto [position, inserted] = registry.entries.try_emplace(fname, entry);
        if (!inserted) {
            ++position->second->refCount;
            return position->second;
        }
        fresh.release();
    }

    entry->fileName = fname;
    if (!entry->LoadInfo()) {
        LockGuard guard(registry.lock);
        // A second registration may have taken a reference while this one
        // loaded; it keeps the entry (its first extraction loads it again).
        if (entry->refCount > 1) {
            --entry->refCount;
        } else {
            registry.entries.erase(fname);
            delete entry;
        }
        return nullptr;
    }

    if (entry->Dataset() == nullptr) {
        std::wstring fullPath;
        GDALDataset* dataset = OpenRasterDataset(fname.c_str(), NameConversion::Locale, &fullPath);
        if (dataset == nullptr) return nullptr;
        LockGuard guard(registry.lock);
        entry->openedPath = std::move(fullPath);
        entry->SetDataset(dataset);
    }
    entry->StartStatistics();

    LockGuard guard(registry.lock);
    StartWorker();
    return entry;
}

bool FreeBitmap(const wchar_t* fileName) {
    Registry& registry = TheRegistry();
    LockGuard guard(registry.lock);
    const auto position = registry.entries.find(fileName);
    if (position == registry.entries.end()) return false;
    ImageCache* entry = position->second;
    if (--entry->refCount == 0) {
        entry->CancelBuild();
        registry.entries.erase(position);
        // An entry in the middle of its proxy job is left to the worker,
        // which destroys it as soon as the cancelled build has stopped:
        // destroying it here would wait for that, with the registry lock held.
        if (registry.worker.current == entry) {
            registry.worker.currentFreed = true;
        } else {
            delete entry;
        }
    }
    return true;
}

ImageCache* FindEntry(const wchar_t* fileName) {
    Registry& registry = TheRegistry();
    LockGuard guard(registry.lock);
    const auto position = registry.entries.find(fileName);
    return position == registry.entries.end() ? nullptr : position->second;
}

void GetImageSize(const wchar_t* fileName, float size[2]) {
    size[0] = size[1] = 0.0f;
    if (const ImageCache* entry = FindEntry(fileName)) {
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

void WaitForWorker() { JoinWorker(); }

}  // namespace vlm
