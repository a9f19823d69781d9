#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

// What a slide image request sends: the encoded bytes, or the failure the renderer
// raised (the request raises it again), and why a picture was not decoded.
struct TRendered {
    QByteArray Bytes;
    std::optional<QString> Error;
    QString Refusal;
};

// A rendering as asked for: the file as it is on disk now and the settings in force.
// A changed file or setting is a different key, so stale bytes are never served.
struct TRenderKey {
    QString Path;
    int64_t Size = 0;
    int64_t ModifiedNs = 0;
    bool Resize = false;
    int32_t Height = 0;
    bool ExifRotate = false;
    bool ShrinkOnly = false;

    // The key for the file as it is now; none when it cannot be examined.
    static std::optional<TRenderKey> ForFile(const QString& path, bool resize, int32_t height, bool exifRotate = false,
                                             bool shrinkOnly = false);
    bool operator<(const TRenderKey& other) const
    {
        return std::tie(Path, Size, ModifiedNs, Resize, Height, ExifRotate, ShrinkOnly)
            < std::tie(other.Path, other.Size, other.ModifiedNs, other.Resize, other.Height, other.ExifRotate,
                       other.ShrinkOnly);
    }
};

// Admits callers in the order they came, at most `capacity` at once: decoding is what
// takes memory, so this bounds it, and nobody waits behind later arrivals.
class TFifoGate {
public:
    explicit TFifoGate(int capacity) : FFree(capacity) {}
    void Enter();
    void Leave();

private:
    std::mutex FMutex;
    std::condition_variable FTurn;
    uint64_t FNextTicket = 0;
    uint64_t FServing = 0;
    int FFree;
};

// Slide images rendered ahead of their requests. When an overlay is asked for, the
// page will ask for its image at once and for the next slide's one interval later:
// both are rendered then, on a small pool, into a cache bounded in bytes (the least
// recently used go first). A request takes the finished bytes, waits for a rendering
// under way, or renders itself. Every rendering, ahead or not, passes one gate that
// lets at most one decode per core run at a time.
class TRenderCache {
public:
    using TRenderer = std::function<TRendered(const TRenderKey&)>;
    static constexpr std::size_t DefaultMaxBytes = 128u * 1024 * 1024;
    // What an entry costs besides its bytes, in the bound.
    static constexpr std::size_t EntryOverhead = 512;

    TRenderCache(TRenderer renderer, std::size_t maxBytes = DefaultMaxBytes, int threads = 0);
    ~TRenderCache();
    TRenderCache(const TRenderCache&) = delete;
    TRenderCache& operator=(const TRenderCache&) = delete;

    // Starts rendering in the background unless the key is cached, under way, or
    // too much is queued already.
    void Prefetch(const TRenderKey& key);
    // The rendering for the key: cached, waited for, or made now (not cached).
    TRendered Take(const TRenderKey& key);

    std::size_t CachedBytes() const;
    int Renders() const;

private:
    struct TEntry {
        bool Done = false;
        TRendered Result;
        std::size_t Bytes = 0;
        std::list<TRenderKey>::iterator Recent;
    };

    TRendered RenderGated(const TRenderKey& key);
    void Work();
    void Finish(const TRenderKey& key, TRendered result);
    void EvictLocked();

    TRenderer FRenderer;
    const std::size_t FMaxBytes;
    const int FThreadCount;
    const std::size_t FMaxQueued;
    TFifoGate FGate;
    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    std::map<TRenderKey, std::shared_ptr<TEntry>> FEntries;
    std::list<TRenderKey> FRecent;  // finished entries, most recently used first
    std::deque<TRenderKey> FQueue;
    std::size_t FBytes = 0;
    int FRenders = 0;
    bool FStopping = false;
    std::vector<std::thread> FThreads;
};
