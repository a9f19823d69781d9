/*
 * Tests TRenderCache with a probe renderer that counts renderings, tracks how many run at once and
 * can be held back by a flag. Each rendering is the UTF-8 text path|size|resize|height built from
 * its key, so a result shows which file state and settings produced it. Prefetch renders ahead
 * into the cache. Take returns a cached result whose key still matches, waits on a matching
 * rendering under way, or renders anew. The tests cover reuse, changed keys, shared in-flight
 * work, failures, least-recently-used eviction within the byte bound, and the FIFO gate.
 */
#include "app/exception.h"
#include "tests/support.h"
#include "web/rendercache.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// A renderer that says what it rendered, counts, and can be held back.
struct TProbeRenderer {
    // Total number of renderings started.
    std::atomic<int> Calls{0};
    // Renderings currently inside the lambda; MostAtOnce keeps the peak of this value.
    std::atomic<int> Running{0};
    std::atomic<int> MostAtOnce{0};
    // While true, each rendering sleeps in 5 ms steps, up to 1000 times, which is about five
    // seconds at most.
    std::atomic<bool> Hold{false};

    TRenderCache::TRenderer Renderer()
    {
        return [this](const TRenderKey& key) {
            ++Calls;
            const int now = ++Running;
            int most = MostAtOnce;
            // Raises MostAtOnce to now unless another thread already stored a higher peak. A
            // failed exchange reloads most and the loop retries.
            while (now > most && !MostAtOnce.compare_exchange_weak(most, now)) {
            }
            for (int i = 0; i < 1000 && Hold; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // Running drops before a possible throw, so a failed rendering also counts as finished
            // for tests that wait on it.
            --Running;
            // A height below 1 with resize on throws, which gives tests a rendering that fails.
            if (key.Height < 1 && key.Resize)
                throw Exception(QStringLiteral("Out of resources"));
            TRendered rendered;
            // Size follows the file's length when the key is made. For example, "first" gives 5,
            // and after the rewrite to "second!" it gives 7.
            rendered.Bytes = QStringLiteral("%1|%2|%3|%4").arg(key.Path).arg(key.Size).arg(key.Resize).arg(key.Height).toUtf8();
            return rendered;
        };
    }
};

// Truncates, so a shorter write leaves no old bytes behind. An ASSERT inside a void function
// returns only from this helper.
void Write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

class RenderCacheTest : public ::testing::Test {
protected:
    TRenderKey Key(bool resize = true, int32_t height = 900) const
    {
        // The result is dereferenced without a check, which relies on SetUp having written Photo.
        return *TRenderKey::ForFile(Photo, resize, height);
    }

    QTemporaryDir Dir;
    QString Photo = Dir.filePath(QStringLiteral("a.jpg"));
    TProbeRenderer Probe;
    // 1 MiB byte bound. The last argument caps renderings running at once, which
    // AtMostOneRenderingPerSlotAtOnce checks against 2.
    TRenderCache Cache{Probe.Renderer(), 1 << 20, 2};

    // Five bytes, so every key made from Photo has Size 5 until it is rewritten.
    void SetUp() override { Write(Photo, "first"); }
};

}  // namespace

TEST_F(RenderCacheTest, RenderedAheadIsTakenWithoutRenderingAgain)
{
    Cache.Prefetch(Key());
    // A second Prefetch of a pending key must not start another rendering; Calls stays at 1 below.
    Cache.Prefetch(Key());  // already under way
    ASSERT_TRUE(WaitFor([&] { return Cache.CachedBytes() > 0; }));
    EXPECT_EQ(Cache.Take(Key()).Bytes, Photo.toUtf8() + "|5|1|900");
    // Take does not remove the entry, so the second Take is also served from the cache.
    EXPECT_EQ(Cache.Take(Key()).Bytes, Photo.toUtf8() + "|5|1|900");
    EXPECT_EQ(Probe.Calls, 1);
}

// Whatever changed since the rendering ahead, the request gets what it would have
// rendered itself.
TEST_F(RenderCacheTest, ChangedFileOrSettingsAreRenderedAnew)
{
    Cache.Prefetch(Key());
    ASSERT_TRUE(WaitFor([&] { return Cache.CachedBytes() > 0; }));
    const struct {
        const char* name;
        std::function<TRenderKey()> key;
        QByteArray expected;
    } cases[] = {
        {"another height", [&] { return Key(true, 600); }, "|5|1|600"},
        {"resize switched off", [&] { return Key(false, 900); }, "|5|0|900"},
        {"the file rewritten", [&] { Write(Photo, "second!"); return Key(); }, "|7|1|900"},
    };
    // Counts the prefetch already made. Each case must add exactly one rendering, because its key
    // no longer matches the cached one.
    int calls = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Cache.Take(c.key()).Bytes, Photo.toUtf8() + c.expected);
        EXPECT_EQ(Probe.Calls, ++calls);
    }
    // A rendering made for a request alone is not kept.
    const std::size_t cached = Cache.CachedBytes();
    // This key is rendered for the request alone, so the cached byte count stays the same.
    Cache.Take(Key(true, 300));
    EXPECT_EQ(Cache.CachedBytes(), cached);
}

TEST_F(RenderCacheTest, RequestsWaitForTheRenderingUnderWay)
{
    // Holding the renderer keeps the prefetch running while three Takes arrive, so they must wait
    // on it instead of rendering themselves.
    Probe.Hold = true;
    Cache.Prefetch(Key());
    ASSERT_TRUE(WaitFor([&] { return Probe.Running == 1; }));
    std::vector<std::thread> requests;
    std::vector<QByteArray> bodies(3);
    for (int i = 0; i < 3; ++i)
        requests.emplace_back([&, i] { bodies[static_cast<std::size_t>(i)] = Cache.Take(Key()).Bytes; });
    // Gives the requests time to block before the rendering is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Probe.Hold = false;
    for (auto& request : requests)
        request.join();
    for (const QByteArray& body : bodies)
        EXPECT_EQ(body, Photo.toUtf8() + "|5|1|900");
    EXPECT_EQ(Probe.Calls, 1);
}

TEST_F(RenderCacheTest, FailureAheadFailsTheRequestAsItWouldHave)
{
    // Height 0 with resize makes the probe throw inside the prefetch.
    Cache.Prefetch(Key(true, 0));
    // Waits until the rendering has started and left the lambda, so the failure has happened
    // before Take asks.
    ASSERT_TRUE(WaitFor([&] { return Probe.Calls == 1 && Probe.Running == 0; }));
    try {
        Cache.Take(Key(true, 0));
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Out of resources"));
    }
}

TEST(RenderCache, LeastRecentlyUsedGoFirstWithinTheBound)
{
    QTemporaryDir dir;
    TProbeRenderer probe;
    std::vector<TRenderKey> keys;
    for (int i = 0; i < 6; ++i) {
        const QString path = dir.filePath(QStringLiteral("p%1.jpg").arg(i));
        Write(path, "x");
        keys.push_back(*TRenderKey::ForFile(path, true, 900));
    }
    // Every rendering here has the same length: path, "|1|1|900".
    const std::size_t entry = static_cast<std::size_t>(keys[0].Path.toUtf8().size()) + 8 + TRenderCache::EntryOverhead;
    // The bound fits exactly three entries, with one rendering at a time.
    TRenderCache cache(probe.Renderer(), 3 * entry, 1);
    for (int i = 0; i < 3; ++i) {
        cache.Prefetch(keys[static_cast<std::size_t>(i)]);
        // Waiting for each rendering to finish fixes the order of insertion.
        ASSERT_TRUE(WaitFor([&] { return probe.Calls == i + 1 && probe.Running == 0; }));
    }
    cache.Take(keys[0]);  // now the most recently used
    for (int i = 3; i < 5; ++i) {
        // Adding p3 and p4 needs two evictions. p1 and p2 go as least recently used, while p0
        // stays because it was just taken.
        cache.Prefetch(keys[static_cast<std::size_t>(i)]);
        ASSERT_TRUE(WaitFor([&] { return probe.Calls == i + 1 && probe.Running == 0; }));
    }
    EXPECT_LE(cache.CachedBytes(), 3 * entry);
    const int before = probe.Calls;
    cache.Take(keys[0]);
    cache.Take(keys[4]);
    EXPECT_EQ(probe.Calls, before);      // kept
    cache.Take(keys[1]);
    EXPECT_EQ(probe.Calls, before + 1);  // gone first
}

// However many ask, no more renderings run at once than the gate allows, and they
// are let in in the order they came.
TEST(RenderCache, AtMostOneRenderingPerSlotAtOnce)
{
    QTemporaryDir dir;
    TProbeRenderer probe;
    TRenderCache cache(probe.Renderer(), 1 << 20, 2);
    std::vector<std::thread> requests;
    // Each thread writes its own file and calls Take with no prefetch, so all 12 renderings go
    // through the gate.
    for (int i = 0; i < 12; ++i) {
        requests.emplace_back([&, i] {
            const QString path = dir.filePath(QStringLiteral("r%1.jpg").arg(i));
            Write(path, "x");
            cache.Take(*TRenderKey::ForFile(path, false, 900));
        });
    }
    for (auto& request : requests)
        request.join();
    EXPECT_EQ(probe.Calls, 12);
    EXPECT_LE(probe.MostAtOnce, 2);
    EXPECT_GE(probe.MostAtOnce, 1);

    TFifoGate gate(1);
    std::vector<int> order;
    std::mutex orderMutex;
    // The main thread holds the only slot, so each waiter blocks in Enter. The 30 ms pauses fix
    // their arrival order.
    gate.Enter();
    std::vector<std::thread> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.emplace_back([&, i] {
            gate.Enter();
            {
                std::lock_guard lock(orderMutex);
                order.push_back(i);
            }
            gate.Leave();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // arrive one after another
    }
    // Releasing the slot lets the waiters in one at a time. Each leaves the gate so the next can
    // enter, and the recorded order must match arrival.
    gate.Leave();
    for (auto& thread : waiting)
        thread.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}
