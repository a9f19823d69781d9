/*
 * Implements the prefetching render cache. Prefetch adds a pending entry and queues its key, the
 * worker threads render queued keys, and Finish stores each result at the front of the recency
 * list, then evicts from the back until the byte bound holds. Take returns a finished entry, waits
 * on a pending one, or renders directly. Every rendering passes the FIFO gate, sized to the thread
 * count. One mutex guards the map, list, queue and counters, and one condition variable signals
 * every change.
 */
#include "web/rendercache.h"

#include "app/exception.h"

#include <QFile>

#include <sys/stat.h>

std::optional<TRenderKey> TRenderKey::ForFile(const QString& path, bool resize, int32_t height, bool exifRotate,
                                              bool shrinkOnly)
{
    struct stat status {};
    // stat follows a symbolic link, so the key describes the link's target.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return std::nullopt;
    TRenderKey key;
    key.Path = path;
    key.Size = static_cast<int64_t>(status.st_size);
    // 2 s and 5 ns give 2000000005, so a rewrite within the same second still changes the key.
    key.ModifiedNs = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    key.Resize = resize;
    key.Height = height;
    key.ExifRotate = exifRotate;
    key.ShrinkOnly = shrinkOnly;
    return key;
}

void TFifoGate::Enter()
{
    std::unique_lock lock(FMutex);
    // Tickets are handed out in arrival order. A caller passes only when its ticket is next and a
    // slot is free.
    const uint64_t ticket = FNextTicket++;
    FTurn.wait(lock, [&] { return ticket == FServing && FFree > 0; });
    ++FServing;
    --FFree;
    // The next in line may find a free slot too.
    FTurn.notify_all();
}

void TFifoGate::Leave()
{
    {
        std::lock_guard lock(FMutex);
        ++FFree;
    }
    // Every waiter wakes, but only the one holding the next ticket can take the slot.
    FTurn.notify_all();
}

namespace {

// A failed rendering fails the request that takes it, as it would have failed there.
TRendered Raised(TRendered result)
{
    if (result.Error)
        throw Exception(*result.Error);
    return result;
}

int DefaultThreads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency reports 0 when the count is unknown, and two threads are used then.
    return cores > 0 ? static_cast<int>(cores) : 2;
}

}  // namespace

// FThreadCount is declared before FMaxQueued and FGate, so both are initialised from its final
// value; reordering those members would break this. With 4 threads, at most 16 keys wait in the
// queue and 4 renderings run at once.
TRenderCache::TRenderCache(TRenderer renderer, std::size_t maxBytes, int threads)
    : FRenderer(std::move(renderer)), FMaxBytes(maxBytes), FThreadCount(threads > 0 ? threads : DefaultThreads()),
      FMaxQueued(static_cast<std::size_t>(4 * FThreadCount)), FGate(FThreadCount)
{
    for (int i = 0; i < FThreadCount; ++i)
        FThreads.emplace_back([this] { Work(); });
}

TRenderCache::~TRenderCache()
{
    {
        std::lock_guard lock(FMutex);
        FStopping = true;
        // Queued keys are dropped, but their entries stay pending. A Take waiting on one of them
        // wakes on FStopping and renders the key itself.
        FQueue.clear();
    }
    FChanged.notify_all();
    // A worker in the middle of a rendering finishes it first.
    for (auto& thread : FThreads)
        thread.join();
}

TRendered TRenderCache::RenderGated(const TRenderKey& key)
{
    // TLeave frees the slot on every exit, and Renders counts only renderings that got past the
    // gate.
    FGate.Enter();
    struct TLeave {
        TFifoGate& gate;
        ~TLeave() { gate.Leave(); }
    } leave{FGate};
    {
        std::lock_guard lock(FMutex);
        ++FRenders;
    }
    try {
        return FRenderer(key);
    } catch (const std::exception& e) {
        TRendered failed;
        failed.Error = ExceptionMessage(e);
        return failed;
    }
}

void TRenderCache::Prefetch(const TRenderKey& key)
{
    {
        std::lock_guard lock(FMutex);
        // A full queue drops the prefetch instead of waiting, and the later request renders the
        // image itself.
        if (FStopping || FQueue.size() >= FMaxQueued)
            return;
        const auto found = FEntries.find(key);
        if (found != FEntries.end()) {
            // A finished entry counts as used again. A pending entry is left to finish.
            if (found->second->Done)
                FRecent.splice(FRecent.begin(), FRecent, found->second->Recent);
            return;
        }
        FEntries.emplace(key, std::make_shared<TEntry>());
        FQueue.push_back(key);
    }
    FChanged.notify_all();
}

TRendered TRenderCache::Take(const TRenderKey& key)
{
    {
        std::unique_lock lock(FMutex);
        const auto found = FEntries.find(key);
        if (found != FEntries.end()) {
            // The shared pointer keeps the entry alive even if it is evicted while this call
            // waits.
            const std::shared_ptr<TEntry> entry = found->second;
            FChanged.wait(lock, [&] { return entry->Done || FStopping; });
            if (entry->Done) {
                // Eviction can remove the entry, and its list node, as soon as it finishes. It is
                // therefore moved to the front only while its key is still mapped.
                if (FEntries.count(key))
                    FRecent.splice(FRecent.begin(), FRecent, entry->Recent);
                return Raised(entry->Result);
            }
        }
    }
    // Keys that are neither cached nor pending, or that were still pending at shutdown, are
    // rendered here and not stored.
    return Raised(RenderGated(key));
}

void TRenderCache::Work()
{
    while (true) {
        TRenderKey key;
        {
            std::unique_lock lock(FMutex);
            FChanged.wait(lock, [&] { return FStopping || !FQueue.empty(); });
            if (FStopping)
                return;
            key = FQueue.front();
            FQueue.pop_front();
        }
        // The rendering runs without the lock, so Take and Prefetch can proceed meanwhile.
        Finish(key, RenderGated(key));
    }
}

void TRenderCache::Finish(const TRenderKey& key, TRendered result)
{
    {
        std::lock_guard lock(FMutex);
        const auto found = FEntries.find(key);
        if (found == FEntries.end())
            return;
        TEntry& entry = *found->second;
        // Failures are stored too, so every later Take of this key raises the same error.
        entry.Result = std::move(result);
        entry.Done = true;
        // A 1 MiB image counts as 1049088 bytes against the bound.
        entry.Bytes = static_cast<std::size_t>(entry.Result.Bytes.size()) + EntryOverhead;
        FRecent.push_front(key);
        entry.Recent = FRecent.begin();
        FBytes += entry.Bytes;
        // An entry larger than the whole bound is evicted at once. A waiting Take still gets its
        // result through its shared pointer.
        EvictLocked();
    }
    FChanged.notify_all();
}

void TRenderCache::EvictLocked()
{
    // Only finished entries are in FRecent, so a pending entry is never evicted. The caller must
    // hold FMutex.
    while (FBytes > FMaxBytes && !FRecent.empty()) {
        const auto found = FEntries.find(FRecent.back());
        FBytes -= found->second->Bytes;
        FEntries.erase(found);
        FRecent.pop_back();
    }
}

std::size_t TRenderCache::CachedBytes() const
{
    std::lock_guard lock(FMutex);
    return FBytes;
}

int TRenderCache::Renders() const
{
    std::lock_guard lock(FMutex);
    return FRenders;
}
