/*
 * Exercises the folder scan that fills the image catalogue. It checks the helpers for JPEG names,
 * exclusion lines and path joining on their own, then runs whole scans through the model's Button1
 * handler. Each fixture starts a model on a fresh catalogue, points its images path at an empty
 * "tree" folder, and resets the activity log so only scan lines remain. Results are read back
 * three ways: catalogue rows through the external sqlite3 tool, the activity log with its prefix
 * cut off, and the errors the fixture collects. Clicks and folder removals are queued on the event
 * loop so they land while a scan is pumping events.
 */
#include "tests/support.h"

#include "catalogue/folderscan.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates any missing parent folders and writes one byte; only the name and the file's existence
// matter to the scan.
void Touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("x");
}

// A started model with an empty catalogue and a base folder "tree" to scan.
class ScanTest : public ::testing::Test {
protected:
    // The template copy must succeed before FirstShow, which opens the catalogue. The images path
    // is set only after FirstShow has run. The log is reset last, so start-up lines never reach
    // LogTexts.
    void SetUp() override
    {
        ASSERT_TRUE(QFile::copy(QStringLiteral(VISTREL_TEMPLATE), Model.TemplateFile()));
        Model.SetText(TForm1::edtMyIP, QStringLiteral("192.0.2.50"));
        Model.FirstShow();
        ASSERT_EQ(Model.TotalImages, 0);
        Base = Fixture.Folder() + QStringLiteral("/tree");
        QDir().mkpath(Base);
        Model.SetText(TForm1::edtImagesPath, Base);
        Model.ActivityLog().Reset();
    }

    // Absolute path under the base folder; In("x") serves as a file directly in the base when the
    // tests count separators.
    QString In(const char* relative) const { return Base + QLatin1Char('/') + QLatin1String(relative); }

    // The catalogue's rows as "id path", by image number.
    QStringList Rows()
    {
        // The model's catalogue connection is closed first, so the external sqlite3 process reads
        // the file alone. FILENAME breaks ties between rows that share an IMAGEID.
        Model.ImageslistConnection().Close();
        QProcess tool;
        tool.start(QStringLiteral("sqlite3"), {Model.Text(TForm1::edtDBFileName),
                   QStringLiteral("select IMAGEID || ' ' || FILENAME from IMAGES order by IMAGEID, FILENAME;")});
        tool.waitForFinished(30000);
        const QString out = QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
        // Empty output gives an empty list rather than a list holding one empty string.
        return out.isEmpty() ? QStringList() : out.split(QLatin1Char('\n'));
    }

    QStringList Paths()
    {
        QStringList paths;
        // A section from field 1 to the end keeps everything after the first space, so paths
        // containing spaces or tabs stay whole. Sorting then removes the insertion order for
        // set-like comparison.
        for (const QString& row : Rows())
            paths << row.section(QLatin1Char(' '), 1);
        paths.sort();
        return paths;
    }

    QStringList LogTexts()
    {
        QStringList texts;
        // The part before the first CRLF is dropped, and each remaining line loses a fixed
        // 24-character prefix, leaving only the message text.
        for (const QString& line : Model.ActivityLog().Buffered().split(QStringLiteral("\r\n")).mid(1))
            texts << line.mid(24);
        return texts;
    }

    // A click on Button1 that the event loop delivers at the scan's next pump.
    void ClickDuringScan(std::function<void()> before = {})
    {
        // Queued, so the lambda runs only when the scan next processes events. before runs first,
        // while the scan is still in progress, and then the click goes through Invoke the same way
        // Scan's does.
        QMetaObject::invokeMethod(&Model, [this, before] {
            if (before)
                before();
            Model.Invoke([this] { Model.Button1Click(); });
        }, Qt::QueuedConnection);
    }

    // The failing tests pair a false result here with an entry in Fixture.Errors.
    bool Scan() { return Model.Invoke([this] { Model.Button1Click(); }); }

    // Fixture is declared before Model so that it is constructed first; Model refers into it.
    TModelFixture Fixture;
    TForm1& Model = Fixture.Model();
    QString Base;
};

}  // namespace

TEST(FolderScan, ExtensionAndExclusionRules)
{
    const struct {
        const char* name;
        bool jpeg;
    } names[] = {
        {"a.jpg", true}, {"a.JPG", true}, {".jpg", true}, {"b.Jpg", true}, {"a.jpeg", false},
        {"a.jpg.bak", false}, {"jpg", false}, {"a.jpg ", false}, {"a", false},
    };
    // Matching is on a ".jpg" suffix in any letter case, so a bare ".jpg" counts. ".jpeg", a
    // trailing ".bak" or space, and names with no dot do not.
    for (const auto& c : names)
        EXPECT_EQ(IsJpegName(QLatin1String(c.name)), c.jpeg) << c.name;

    const struct {
        const char* folder;
        const char* line;
        bool excluded;
    } cases[] = {
        {"/d/Photos/Thumbnails", "thumb", true},
        {"/d/thumbs/photos", "thumb", true},
        {"/d/PHOTOS/x", "Photos", true},
        {"/d/photos/x", "", false},
        {"/d/thumb", " thumb", false},  // lines are not trimmed
        {"/x/\u00C4rger", "\u00C4", true},
        {"/x/\u00E4rger", "\u00C4", false},  // non-ASCII letters keep their case
        {"/x/\u00C4rger", "\u00E4", false},
    };
    // Exclusion is a substring test of the folder path against each line, ignoring case for ASCII
    // letters only. An empty line excludes nothing, and leading spaces stay part of the line, so "
    // thumb" does not match "/thumb".
    for (const auto& c : cases) {
        EXPECT_EQ(IsExcluded(QString::fromUtf8(c.folder), {QString::fromUtf8(c.line)}), c.excluded)
            << c.folder << " / " << c.line;
    }
    // A separator is added only when the folder does not already end in one.
    EXPECT_EQ(JoinPath(QStringLiteral("/a/"), QStringLiteral("b")), QStringLiteral("/a/b"));
    EXPECT_EQ(JoinPath(QStringLiteral("/a"), QStringLiteral("b")), QStringLiteral("/a/b"));
}

TEST_F(ScanTest, AddsJpegFilesDepthFirstWithDotFilesAndExclusions)
{
    // The set mixes accepted names, rejected extensions, a hidden folder, nested subfolders and a
    // Thumbnails branch. The "thumb" line excludes that branch together with its subfolder.
    for (const char* file : {"a.JPG", ".jpg", "b.jpeg", "c.jpg.bak", "d.jpg", "noext", ".hidden/h.jpg",
                             "sub/e.jpg", "sub/deeper/f.jpg", "Thumbnails/t.jpg", "Thumbnails/in/u.jpg"})
        Touch(In(file));
    Model.SetLines(TForm1::memoExclude, {QStringLiteral("thumb")});
    ASSERT_TRUE(Scan());

    QStringList expected;
    // Six files survive: dot names and hidden folders are scanned, while Thumbnails and everything
    // below it are not.
    for (const char* file : {".hidden/h.jpg", ".jpg", "a.JPG", "d.jpg", "sub/deeper/f.jpg", "sub/e.jpg"})
        expected << In(file);
    expected.sort();
    EXPECT_EQ(Paths(), expected);
    EXPECT_EQ(Model.TotalImages, 6);
    EXPECT_EQ(Model.Button1Caption(), TForm1::CaptionScan);
    // A successful scan logs exactly one start line and one done line carrying the total.
    EXPECT_EQ(LogTexts(), (QStringList{QStringLiteral("Initiate a rescan of directories, adding directories."),
                                       QStringLiteral("Rescan done successfuly, Total Images: 6")}));
    // The files of a folder come before anything in its subfolders.
    const QStringList rows = Rows();
    // Rows are ordered by number. The three lowest numbers have as many separators as a file
    // directly in the base, so .jpg, a.JPG and d.jpg were numbered before any file in a subfolder.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rows[i].count(QLatin1Char('/')), In("x").count(QLatin1Char('/'))) << rows[i].toStdString();
    // Status panel 0 is left showing the last row added, in the same "id path" form.
    EXPECT_EQ(Model.StatusText(0), rows.last());

    // The exclusion also applies to the base folder itself.
    Model.SetLines(TForm1::memoExclude, {QStringLiteral("TREE")});
    // "TREE" matches the base folder ignoring case, so the whole tree is skipped and the second
    // scan adds nothing to the six rows.
    ASSERT_TRUE(Scan());
    EXPECT_EQ(Rows().size(), 6);
}

TEST_F(ScanTest, EmptyTreeAndSecondScanNumbering)
{
    // An empty tree still succeeds, with a total of 0.
    ASSERT_TRUE(Scan());
    EXPECT_EQ(Model.TotalImages, 0);
    Touch(In("a.jpg"));
    ASSERT_TRUE(Scan());
    EXPECT_EQ(Model.TotalImages, 1);
    ASSERT_TRUE(Scan());  // the next free number is 1: step 2 skips it
    // The same file is stored again on each scan, with no check for an existing row; its two rows
    // carry numbers 0 and 2 while the total reaches 3.
    EXPECT_EQ(Rows(), (QStringList{QStringLiteral("0 ") + In("a.jpg"), QStringLiteral("2 ") + In("a.jpg")}));
    EXPECT_EQ(Model.TotalImages, 3);
}

TEST_F(ScanTest, StopClickFinishesTheCurrentFolderOnly)
{
    for (const char* file : {"f1.jpg", "f2.jpg", "f3.jpg", "s1/g.jpg", "s2/h.jpg", "s2/deep/i.jpg"})
        Touch(In(file));
    // Starting at 10 makes the numbers in the assertions below distinguishable from row positions.
    Model.TotalImages = 10;
    // The queued check runs mid-scan, while the button shows its cancel caption.
    ClickDuringScan([this] { EXPECT_EQ(Model.Button1Caption(), TForm1::CaptionCancelScan); });
    ASSERT_TRUE(Scan());

    // The click arrived while number 11 was shown: it took 12, and 11 has no row.
    const QStringList rows = Rows();
    // Only the three base files are stored, numbered 12 to 14; no file from s1, s2 or s2/deep is
    // added after the stop.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_TRUE(rows[0].startsWith(QStringLiteral("12 ")));
    EXPECT_TRUE(rows[2].startsWith(QStringLiteral("14 ")));
    for (const QString& row : rows)
        EXPECT_FALSE(row.contains(QLatin1String("/s"))) << row.toStdString();
    // The total ends one past the last stored number, 14.
    EXPECT_EQ(Model.TotalImages, 15);
    EXPECT_EQ(Model.Button1Caption(), TForm1::CaptionScan);
    const QString start = QStringLiteral("Initiate a rescan of directories, adding directories.");
    // Both clicks log a start line; the inner one's done line, with total 12, comes before the
    // outer one's, with total 15.
    EXPECT_EQ(LogTexts(), (QStringList{start, start, QStringLiteral("Rescan done successfuly, Total Images: 12"),
                                       QStringLiteral("Rescan done successfuly, Total Images: 15")}));
}

TEST_F(ScanTest, FolderGoneMidScanEndsTheScanWithTheError)
{
    for (const char* file : {"f1.jpg", "f2.jpg", "s1/g.jpg", "s2/h.jpg"})
        Touch(In(file));
    // The removal is queued, so it runs at the scan's first event pump, after the base files are
    // stored and before s1 and s2 are listed.
    QMetaObject::invokeMethod(&Model, [this] {
        QDir(In("s1")).removeRecursively();
        QDir(In("s2")).removeRecursively();
    }, Qt::QueuedConnection);
    EXPECT_FALSE(Scan());
    ASSERT_EQ(Fixture.Errors.size(), 1);
    // Either subfolder may be listed first, so only the common prefix up to "s" is checked, with
    // the system's reason at the end.
    EXPECT_TRUE(Fixture.Errors[0].startsWith(QStringLiteral("Cannot list folder \"") + In("s")));
    EXPECT_TRUE(Fixture.Errors[0].endsWith(QStringLiteral("No such file or directory")));
    EXPECT_EQ(Model.Button1Caption(), TForm1::CaptionScan);
    EXPECT_EQ(Rows().size(), 2);  // committed one by one, kept
    // The total counts only the two stored files, and no done line follows the error.
    EXPECT_EQ(Model.TotalImages, 2);
    EXPECT_EQ(LogTexts(), QStringList{QStringLiteral("Initiate a rescan of directories, adding directories.")});
}

TEST_F(ScanTest, InsertFailureEndsTheScan)
{
    Touch(In("a.jpg"));
    Touch(In("b.jpg"));
    // A database that has a table but no IMAGES table, so the first insert fails with SQLite's own
    // message.
    const QString broken = Fixture.Folder() + QStringLiteral("/broken.sqlite3");
    QProcess::execute(QStringLiteral("sqlite3"), {broken, QStringLiteral("create table OTHER (X integer);")});
    Model.ImageslistConnection().SetDatabase(broken);
    EXPECT_FALSE(Scan());
    EXPECT_EQ(Fixture.Errors, QStringList{QStringLiteral("no such table: IMAGES")});
    EXPECT_EQ(Model.Button1Caption(), TForm1::CaptionScan);
    // The failed insert leaves the total at 0 instead of counting the file.
    EXPECT_EQ(Model.TotalImages, 0);
}

TEST_F(ScanTest, FolderLinksAreFollowedButNotRoundACycle)
{
    Touch(In("top.jpg"));
    Touch(In("a/x.jpg"));
    // a/loop points back at the base, which lies above it, and c gives a second route into a.
    ASSERT_TRUE(QFile::link(Base, In("a/loop")));     // back up the tree
    ASSERT_TRUE(QFile::link(In("a"), In("c")));       // a second way into a
    ASSERT_TRUE(Scan());
    // x.jpg is found under both a and c, but nothing is found through a/loop. A folder reached
    // again by another route is scanned again, while a link back to a folder above it is not
    // followed.
    QStringList expected{In("top.jpg"), In("a/x.jpg"), In("c/x.jpg")};
    expected.sort();
    EXPECT_EQ(Paths(), expected);
}

TEST_F(ScanTest, MissingBaseFolderAsksForOne)
{
    // With this text in the path field, the scan asks the folder chooser instead of scanning.
    Model.SetText(TForm1::edtImagesPath, QStringLiteral("{Images Base Directory}"));
    QStringList asked;
    std::optional<QString> answer;
    // The chooser records its title and start folder and returns whatever answer holds at the time
    // of the call.
    Model.SetFolderChooser([&](const QString& title, const QString& start) {
        asked << title << start;
        return answer;
    });
    // An empty answer still returns true, logs nothing and restores the Scan caption.
    ASSERT_TRUE(Scan());
    EXPECT_EQ(asked, (QStringList{QStringLiteral("Select Images Base Directory"), QStringLiteral("{Images Base Directory}")}));
    EXPECT_TRUE(LogTexts().isEmpty());
    EXPECT_EQ(Model.Button1Caption(), TForm1::CaptionScan);

    Touch(In("a.jpg"));
    // A chosen folder is written back into the path field and scanned at once.
    answer = Base;
    ASSERT_TRUE(Scan());
    EXPECT_EQ(Model.Text(TForm1::edtImagesPath), Base);
    EXPECT_EQ(Paths(), QStringList{In("a.jpg")});
}

// Names that are not UTF-8 cannot be named again from text: such an entry is skipped
// with one log line, and the scan carries on with everything after it.
TEST_F(ScanTest, EntriesWhoseNamesAreNotUtf8AreSkippedAndTheScanGoesOn)
{
    // The bad names are made with POSIX calls on raw bytes, because a QString path cannot carry
    // these bytes.
    const QByteArray base = QFile::encodeName(Base);
    ASSERT_EQ(::mkdir((base + "/\xFF").constData(), 0755), 0);
    // decodeName turns the invalid byte into U+FFFD, so this file lands in a second, validly named
    // folder that the scan must find.
    Touch(QFile::decodeName(base + "/\xFF") + QStringLiteral("/unseen.jpg"));  // lands in "/\uFFFD"
    // One file inside the raw-byte folder, and two files in the base whose names hold invalid byte
    // sequences.
    for (const QByteArray& name : {QByteArray("/\xFF/in.jpg"), QByteArray("/bad\xFE.jpg"), QByteArray("/\xC3(.jpg")}) {
        const int fd = ::open((base + name).constData(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0) << name.toStdString();
        ::close(fd);
    }
    // Valid names, including one in a later subfolder and one containing a tab, check that the
    // scan continues past the bad entries.
    Touch(In("a.jpg"));
    Touch(In("z/after.jpg"));
    Touch(In("tab\there.jpg"));

    ASSERT_TRUE(Scan()) << Fixture.Errors.join(QLatin1Char('\n')).toStdString();
    QStringList expected{In("a.jpg"), In("z/after.jpg"), In("tab\there.jpg"),
                         Base + QStringLiteral("/\uFFFD/unseen.jpg")};
    expected.sort();
    EXPECT_EQ(Paths(), expected);
    // Every stored path names a real file, so no row was built from a lossy decoding of a bad
    // name.
    for (const QString& path : Paths())
        EXPECT_TRUE(QFileInfo(path).isFile()) << path.toStdString();

    const QStringList logged = LogTexts();
    // Invalid bytes are logged as backslash-x escapes after the base path; the raw folder itself
    // is reported, and in.jpg inside it is never stored.
    for (const char* shown : {"/\\xFF", "/bad\\xFE.jpg", "/\\xC3(.jpg"}) {
        EXPECT_TRUE(logged.contains(QStringLiteral("Skipped, name is not valid UTF-8: ") + Base + QLatin1String(shown)))
            << shown << "\n" << logged.join(QLatin1Char('\n')).toStdString();
    }
}

// The end of a scan saves the settings, so that a power cut afterwards still finds
// the folder and the catalogue that was filled.
TEST_F(ScanTest, EndOfAScanSavesTheSettings)
{
    // One file is enough, because the check is on the settings file that the end of the scan
    // writes.
    Touch(In("a.jpg"));
    ASSERT_TRUE(Scan());
    const QString ini = QString::fromUtf8(ReadAll(Fixture.Folder() + QStringLiteral("/Vistrel.ini")));
    // Each key sits on a CRLF-terminated line, so the trailing CRLF pins the whole value.
    EXPECT_TRUE(ini.contains(QStringLiteral("edtImagesPath_Text=") + Base + QStringLiteral("\r\n"))) << ini.toStdString();
    EXPECT_TRUE(ini.contains(QStringLiteral("edtDBFileName_Text=") + Model.Text(TForm1::edtDBFileName) + QStringLiteral("\r\n")));
}
