/*
 * Tests of TActivityLog and of the model's use of it. Entries are buffered and written when the
 * eleventh is added or on FlushLog, each as CRLF, a millisecond timestamp and the text. The tests
 * check that framing and UTF-8 without a byte order mark. They also check the escaping of control
 * characters and a failed open that keeps the entries and reports once. Two more cover a flush cut
 * short by a file-size limit and a model that drops entries while cbLogFile is off.
 */
#include "app/activitylog.h"
#include "app/form1.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "tests/support.h"

#include <gtest/gtest.h>

namespace {


// One entry line: the date, the time with milliseconds and a space, then the text as capture 1.
const QRegularExpression Entry(QStringLiteral(
    "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} (.*)$"));

// The texts of the entries in a log file, in order, checking each entry's framing.
QStringList EntryTexts(const QByteArray& bytes)
{
    QStringList texts;
    const QString text = QString::fromUtf8(bytes);
    // Each entry starts with CRLF and none ends with one, so splitting on CRLF gives an empty
    // first part, which mid(1) drops; an empty file gives no entries.
    EXPECT_TRUE(text.isEmpty() || text.startsWith(QStringLiteral("\r\n")));
    EXPECT_FALSE(text.endsWith(QStringLiteral("\r\n")));
    for (const QString& line : text.split(QStringLiteral("\r\n")).mid(1)) {
        const auto match = Entry.match(line);
        EXPECT_TRUE(match.hasMatch()) << line.toStdString();
        texts << match.captured(1);
    }
    return texts;
}

}  // namespace

TEST(ActivityLog, WritesOnTheEleventhEntryAndAppendsAfterwards)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("vistrel.log"));
    TActivityLog log(path);
    for (int i = 1; i <= 10; ++i)
        log.Add(QStringLiteral("entry %1").arg(i));
    // Ten entries stay in memory, so the file does not exist yet.
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(log.Count(), 10);

    // The eleventh entry writes all eleven and empties the buffer.
    log.Add(QStringLiteral("entry 11"));
    QStringList expected;
    for (int i = 1; i <= 11; ++i)
        expected << QStringLiteral("entry %1").arg(i);
    EXPECT_EQ(EntryTexts(ReadAll(path)), expected);
    EXPECT_EQ(log.Count(), 0);

    log.Add(QStringLiteral("entry 12"));
    log.FlushLog();
    expected << QStringLiteral("entry 12");
    EXPECT_EQ(EntryTexts(ReadAll(path)), expected);
}

TEST(ActivityLog, WritesUtf8WithoutByteOrderMark)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("vistrel.log"));
    TActivityLog log(path);
    const QString text = QStringLiteral("Fotos \u00DCbersicht \u65E5\u672C \U0001F600");
    log.Add(text);
    log.FlushLog();
    const QByteArray bytes = ReadAll(path);
    // The file starts with the CRLF of the first entry and then the timestamp, so no byte order
    // mark comes before it.
    EXPECT_TRUE(bytes.startsWith("\r\n2"));
    EXPECT_TRUE(bytes.endsWith(text.toUtf8()));
}

TEST(ActivityLog, EmptyFlushCreatesTheFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("vistrel.log"));
    TActivityLog log(path);
    log.FlushLog();
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_EQ(ReadAll(path).size(), 0);
}

TEST(ActivityLog, FailedFlushKeepsTheBufferAndAddsErrorEntries)
{
    QTemporaryDir dir;
    // A folder where the file should be: opening it for writing fails, even as root.
    const QString path = dir.filePath(QStringLiteral("vistrel.log"));
    ASSERT_TRUE(QDir().mkdir(path));
    TActivityLog log(path);
    QStringList reported;
    log.SetFailureHandler([&](const QString& message) { reported << message; });
    for (int i = 1; i <= 12; ++i)
        log.Add(QStringLiteral("entry %1").arg(i));
    // The operator hears of it once, not at every entry that follows.
    ASSERT_EQ(reported.size(), 1);
    EXPECT_TRUE(reported[0].startsWith(QStringLiteral("Cannot open file \"") + path));
    const QStringList texts = EntryTexts(log.Buffered().toUtf8());
    // Fourteen entries: a flush is tried when entry 11 is added and again at entry 12, and each
    // failure adds an Error entry after the entry that caused it. Count still says 12, so error
    // entries are not counted.
    ASSERT_EQ(texts.size(), 14);
    EXPECT_EQ(texts[10], QStringLiteral("entry 11"));
    EXPECT_TRUE(texts[11].startsWith(QStringLiteral("Error: Cannot open file \"") + path));
    EXPECT_EQ(texts[12], QStringLiteral("entry 12"));
    EXPECT_TRUE(texts[13].startsWith(QStringLiteral("Error: ")));
    EXPECT_EQ(log.Count(), 12);
    EXPECT_THROW(log.FlushLog(), std::exception);

    // Once the file can be written again, everything buffered goes out.
    ASSERT_TRUE(QDir().rmdir(path));
    log.Add(QStringLiteral("entry 13"));
    // Adding entry 13 flushes everything: the 14 buffered entries plus entry 13 make 15, and no
    // new report follows.
    const QStringList written = EntryTexts(ReadAll(path));
    EXPECT_EQ(written.size(), 15);
    EXPECT_EQ(written.last(), QStringLiteral("entry 13"));
    EXPECT_EQ(reported.size(), 1);
}

TEST(ActivityLog, ModelLogsOnlyWhileTheFlagIsOn)
{
    QTemporaryDir dir;
    TForm1 model(TAppPaths::InFolder(dir.path()));
    EXPECT_EQ(model.Paths().LogFile(), dir.path() + QStringLiteral("/vistrel.log"));
    for (int i = 0; i < 7; ++i)
        model.Log(QStringLiteral("kept %1").arg(i));
    // With the flag off, Log drops entries instead of buffering them, so the count stays at 7.
    model.SetFlag(TForm1::cbLogFile, false);
    for (int i = 0; i < 20; ++i)
        model.Log(QStringLiteral("dropped"));
    EXPECT_EQ(model.ActivityLog().Count(), 7);
    model.Destroy();  // the final flush runs whether logging is on or off
    const QStringList texts = EntryTexts(ReadAll(model.Paths().LogFile()));
    ASSERT_EQ(texts.size(), 7);
    EXPECT_EQ(texts.first(), QStringLiteral("kept 0"));
}

// A file name may carry a line break: it must not start an entry of its own.
TEST(ActivityLog, ControlCharactersAreWrittenAsEscapes)
{
    QTemporaryDir dir;
    TActivityLog log(dir.filePath(QStringLiteral("vistrel.log")));
    log.Add(QStringLiteral("requested /a\r\n2020-01-01 00:00:00.000 forged\tx\x01\x7F/\u00E9.jpg"));
    log.FlushLog();
    const QStringList texts = EntryTexts(ReadAll(log.FilePath()));
    ASSERT_EQ(texts.size(), 1);
    // CR, LF and tab become backslash letters, other control bytes become \x with upper-case hex,
    // and é passes through unchanged. The forged timestamp therefore stays inside the one entry.
    EXPECT_EQ(texts[0], QStringLiteral("requested /a\\r\\n2020-01-01 00:00:00.000 forged\\tx\\x01\\x7F/\u00E9.jpg"));
}

// A flush cut short by a full disk is taken back whole: once there is room again,
// every entry is in the file exactly once.
TEST(ActivityLog, HalfFailedFlushWritesNoEntryTwice)
{
    QTemporaryDir dir;
    TActivityLog log(dir.filePath(QStringLiteral("vistrel.log")));
    log.Add(QStringLiteral("before"));
    log.FlushLog();
    const qint64 size = QFileInfo(log.FilePath()).size();
    {
        // The limit leaves room for only part of the ten entries: the flush throws and the file is
        // back at its size from before the flush.
        TFileSizeLimit full(size + 100);
        for (int i = 1; i <= 10; ++i)
            log.Add(QStringLiteral("entry %1 with some length to it").arg(i));
        EXPECT_THROW(log.FlushLog(), std::exception);
        EXPECT_EQ(QFileInfo(log.FilePath()).size(), size);
    }
    // The limit ends with the scope, so this flush writes all ten entries after "before", each
    // once.
    log.FlushLog();
    QStringList expected{QStringLiteral("before")};
    for (int i = 1; i <= 10; ++i)
        expected << QStringLiteral("entry %1 with some length to it").arg(i);
    EXPECT_EQ(EntryTexts(ReadAll(log.FilePath())), expected);
}
