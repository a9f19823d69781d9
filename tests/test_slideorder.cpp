/*
 * Tests the slide order: a list of image numbers built for the catalogue's total, shuffled by
 * Button2, saved as raw little-endian 32-bit entries and loaded at start-up. The pure functions
 * are checked directly, with a scripted draw standing in for the random source. The model is
 * checked for the file it writes, its status and log lines, and how it reports save and load
 * failures while keeping what it already holds in memory. Corrupt files at start-up keep their
 * whole entries and report a partial one, and the next Random rewrites the file.
 */
#include "order/slideorder.h"
#include "tests/support.h"

#include "app/exception.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace {


void WriteAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

}  // namespace

TEST(SlideOrder, RandomForNoImagesWritesOneZeroEntry)
{
    QTemporaryDir dir;
    TForm1 model(TAppPaths::InFolder(dir.path()));
    model.Button2Click();
    // With no images the order still has one entry, 0, because it holds total plus one numbers;
    // the file is that entry as four zero bytes.
    EXPECT_EQ(*model.Indexies(), TSlideOrder{0});
    EXPECT_EQ(ReadAll(model.OrderFile()), QByteArray(4, '\0'));
    EXPECT_EQ(model.StatusText(1), QStringLiteral("Done Randomizing Images"));
    EXPECT_TRUE(model.ActivityLog().Buffered().endsWith(QStringLiteral("Randomize total Images: 0")));
    EXPECT_TRUE(model.ActivityLog().Buffered().contains(QStringLiteral("Creating new dictionary, total images: 0")));
}

TEST(SlideOrder, RandomSwapsWithTheFirstNPositionsOnly)
{
    QTemporaryDir dir;
    TForm1 model(TAppPaths::InFolder(dir.path()));
    model.TotalImages = 1;
    // With a total of 1 the single draw range is 0 to 0. Position 0 swaps with itself and position
    // 1 swaps with 0, giving 1, 0 on every run.
    for (int run = 0; run < 20; ++run) {
        model.Button2Click();
        EXPECT_EQ(*model.Indexies(), (TSlideOrder{1, 0}));
    }
    const int32_t n = 40;
    model.TotalImages = n;
    TSlideOrder identity(n + 1);
    std::iota(identity.begin(), identity.end(), 0);
    bool sawDifferentOrders = false;
    TSlideOrder first;
    for (int run = 0; run < 50; ++run) {
        model.Button2Click();
        TSlideOrder order = *model.Indexies();
        // Positions below n never touch the last slot, and the last step swaps it with one of the
        // first n, so the value n cannot end there.
        EXPECT_NE(order.back(), n);
        if (run == 0)
            first = order;
        else if (order != first)
            sawDifferentOrders = true;
        // The file holds exactly the order in memory.
        EXPECT_EQ(LoadSlideOrder(model.OrderFile()).Entries, order);
        std::sort(order.begin(), order.end());
        // Sorted, the order is 0 to n, so the shuffle only permutes.
        EXPECT_EQ(order, identity);
    }
    EXPECT_TRUE(sawDifferentOrders);
}

TEST(SlideOrder, ShuffleFollowsTheDrawnPartners)
{
    TSlideOrder order = BuildSlideOrder(3);
    std::vector<int32_t> draws{2, 0, 1, 2};
    std::size_t next = 0;
    // The draw receives the count n and must return a partner below it; one draw is taken for each
    // of the n+1 positions, in order.
    ShuffleSlideOrder(order, 3, [&](int32_t n) {
        EXPECT_EQ(n, 3);
        return draws[next++];
    });
    // i=0<->2: 2 1 0 3; i=1<->0: 1 2 0 3; i=2<->1: 1 0 2 3; i=3<->2: 1 0 3 2
    EXPECT_EQ(order, (TSlideOrder{1, 0, 3, 2}));
    // A negative total gives an empty order rather than total plus one entries.
    EXPECT_TRUE(BuildSlideOrder(-1).empty());
}

TEST(SlideOrder, FileRoundTripIsRawLittleEndian)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("imagesinx.dat"));
    SaveSlideOrder(path, {2, 0, 1});
    // Each entry is four bytes, least significant first, with no header, so 2, 0, 1 becomes twelve
    // bytes.
    EXPECT_EQ(ReadAll(path), QByteArray("\x02\0\0\0\0\0\0\0\x01\0\0\0", 12));

    // Extreme and negative values round-trip unchanged, and a file of whole entries is not marked
    // truncated.
    const TSlideOrder values{-1, INT32_MIN, INT32_MAX, 0, 258};
    SaveSlideOrder(path, values);
    const TLoadedOrder loaded = LoadSlideOrder(path);
    EXPECT_EQ(loaded.Entries, values);
    EXPECT_FALSE(loaded.Truncated);

    WriteAll(path, QByteArray());
    // An empty file loads as an empty order, not as an error.
    EXPECT_TRUE(LoadSlideOrder(path).Entries.empty());
}

TEST(SlideOrder, PartialEntryKeepsTheWholeOnesAndFails)
{
    QTemporaryDir dir;
    TForm1 model(TAppPaths::InFolder(dir.path()));
    // Six bytes: one whole entry, 7, then two bytes of a second.
    WriteAll(model.OrderFile(), QByteArray("\x07\0\0\0\x01\0", 6));
    try {
        model.LoadOrder();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Stream read error"));
    }
    // The whole entry is kept in memory even though the load threw.
    EXPECT_EQ(*model.Indexies(), TSlideOrder{7});
}

TEST(SlideOrder, UnwritableOrderFileNamesPathAndReason)
{
    QTemporaryDir dir;
    // The program folder does not exist, so the order file cannot be created.
    TForm1 model(TAppPaths::InFolder(dir.filePath(QStringLiteral("missing-folder"))));
    model.TotalImages = 2;
    try {
        model.Button2Click();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Cannot create file \"%1\". No such file or directory")
                                   .arg(model.OrderFile()));
    }
    EXPECT_EQ(model.Indexies()->size(), 3u);  // the new order is in memory already
    // The failure comes before the done text, so status panel 1 still shows the in-progress text.
    EXPECT_EQ(model.StatusText(1), QStringLiteral("Randomizing Images..."));
}

TEST(SlideOrder, FirstStartMakesAnOrderAndDiscardsItsLogLines)
{
    QString logFile, orderFile;
    {
        TModelFixture fixture;
        orderFile = fixture.Model().OrderFile();
        logFile = fixture.Model().Paths().LogFile();
        EXPECT_EQ(*fixture.Model().Indexies(), TSlideOrder{0});
        EXPECT_EQ(fixture.Model().StatusText(1), QStringLiteral("Done Randomizing Images"));
        // Destroy ends the run; by then start-up has written an order file holding one zero entry
        // and the log file has been written.
        fixture.Model().Destroy();
        EXPECT_EQ(ReadAll(orderFile), QByteArray(4, '\0'));
        const QStringList lines = QString::fromUtf8(ReadAll(logFile)).split(QStringLiteral("\r\n"));
        // Split on CRLF, the log gives three pieces, the second being the listener line with port
        // 0.
        ASSERT_EQ(lines.size(), 3);
        EXPECT_TRUE(lines[1].endsWith(QStringLiteral("Server Listener Launched on port 0")));
    }
}

TEST(SlideOrder, StartUpLoadsTheSavedOrder)
{
    QTemporaryDir dir;
    SaveSlideOrder(dir.filePath(QStringLiteral("imagesinx.dat")), {5, 3, 9});
    TForm1 model(TAppPaths::InFolder(dir.path()));
    // Port 0 lets the system pick a free port, so the listener can start.
    model.SetText(TForm1::EditPort, QStringLiteral("0"));
    model.Create();
    // Create loads the saved entries as they are, without checking them against the catalogue's
    // total.
    EXPECT_EQ(*model.Indexies(), (TSlideOrder{5, 3, 9}));
    EXPECT_TRUE(model.ListenerActive());
}

// A full disk during Random leaves the old order file whole, and says so.
TEST(SlideOrder, FailedSaveLeavesTheOldOrderFileWhole)
{
    QTemporaryDir dir;
    TForm1 model(TAppPaths::InFolder(dir.path()));
    model.TotalImages = 999;
    model.Button2Click();
    const QByteArray before = ReadAll(model.OrderFile());
    // A total of 999 gives 1000 entries of four bytes each.
    ASSERT_EQ(before.size(), 4000);

    // 3000 entries need 12000 bytes, more than the 4096 the limit allows, so this save fails.
    model.TotalImages = 2999;
    {
        TFileSizeLimit full(4096);
        try {
            model.Button2Click();
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_TRUE(e.Message().startsWith(QStringLiteral("Cannot write file \"") + model.OrderFile()))
                << e.Message().toStdString();
        }
    }
    EXPECT_EQ(ReadAll(model.OrderFile()), before);
    // Only the order file is in the folder, with no temporary file beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("imagesinx.dat")});
}

// Order files no version of ours writes any more still start a program that answers:
// the whole entries are used, the rest is reported, and Random mends the file.
TEST(SlideOrder, CorruptOrderFilesAtStartUp)
{
    const struct {
        const char* name;
        QByteArray bytes;
        TSlideOrder loaded;
        bool reported;
    } cases[] = {
        {"empty", QByteArray(), {}, false},
        {"a partial entry only", QByteArray("\x01\0\0", 3), {}, true},
        {"a partial entry after whole ones", QByteArray("\x02\0\0\0\x01\0\0\0\x05", 9), {2, 1}, true},
        {"entries beyond the catalogue and negative", QByteArray("\x00\x00\x00\x40\xff\xff\xff\xff\x00\0\0\0", 12),
         {0x40000000, -1, 0}, false},
    };
    // Whole four-byte entries are kept even when they are negative or far beyond the catalogue.
    // Only a trailing partial entry is reported, as "Stream read error", and start-up still
    // completes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        WriteAll(dir.filePath(QStringLiteral("imagesinx.dat")), c.bytes);
        QStringList errors;
        TForm1 model(TAppPaths::InFolder(dir.path()));
        QObject::connect(&model, &TForm1::errorReported, [&](const QString& message) { errors << message; });
        model.SetText(TForm1::EditPort, QStringLiteral("0"));
        model.Create();
        EXPECT_EQ(*model.Indexies(), c.loaded);
        EXPECT_EQ(errors, c.reported ? QStringList{QStringLiteral("Stream read error")} : QStringList{});
        // With an empty catalogue every index from -1 to 3 gives an empty file name, whatever the
        // loaded entries hold.
        for (int q = -1; q < 4; ++q)
            EXPECT_EQ(model.GetImageFileNameByInx(q, QStringLiteral("t html ")), QString());
        model.Button2Click();
        // With a total of 0, Random rewrites the file as one four-byte entry.
        EXPECT_EQ(ReadAll(model.OrderFile()).size(), 4);
    }
}
