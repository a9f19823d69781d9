/*
 * Tests how the model makes, opens and reads its SQLite image catalogue: what FirstShow does on
 * start, how the server address is found, how image numbers and names are looked up, and how the
 * new-database button behaves. Each test gets a program folder holding the template, with a fixed
 * server address so nothing is looked up unless a test asks. Catalogues are built and read back
 * with the sqlite3 tool. A slide order reaches the model only through SaveSlideOrder followed by
 * LoadOrder. Log checks read the buffered activity log through LogEntries, which drops the time
 * stamps.
 */
#include "tests/support.h"

#include "app/exception.h"
#include "app/localip.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Runs SQL through the sqlite3 command-line tool, as an operator would.
QString Sqlite(const QString& database, const QString& sql)
{
    // The tool gets the database path and the SQL as two arguments, and sqlite3 creates the file
    // if it is missing. Output and error text are joined and trimmed, so the caller gets either
    // the query's rows or the tool's message.
    QProcess tool;
    tool.start(QStringLiteral("sqlite3"), {database, sql});
    tool.waitForFinished(30000);
    return QString::fromUtf8(tool.readAllStandardOutput() + tool.readAllStandardError()).trimmed();
}

QStringList LogEntries(const TForm1& model)
{
    QStringList texts;
    // ActivityLog() is not const, hence the cast. The first piece of the split is dropped, so a
    // log that was Reset and then got nothing gives an empty list, which several tests expect.
    const QStringList lines = const_cast<TForm1&>(model).ActivityLog().Buffered().split(QStringLiteral("\r\n"));
    for (const QString& line : lines.mid(1))
        texts << line.mid(24);  // after the time stamp
    return texts;
}

// A model in a program folder that holds the template, started but not yet restored.
class CatalogueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The copy fails if the target already exists, and the assertion then stops the test
        // before it uses a stale template.
        ASSERT_TRUE(QFile::copy(QStringLiteral(VISTREL_TEMPLATE), Model.TemplateFile()));
        // A fixed documentation address keeps FirstShow from looking up the local address, which
        // happens only for the exact text "aaaa".
        Model.SetText(TForm1::edtMyIP, QStringLiteral("192.0.2.50"));
    }

    // A catalogue at `name` in the program folder with the given rows, made by the tool.
    QString MakeCatalogue(const QString& name, const QString& rows)
    {
        const QString path = QDir(Fixture.Folder()).filePath(name);
        // Rows are appended to the create statement and run in one call; an empty `rows` leaves an
        // empty IMAGES table.
        Sqlite(path, QStringLiteral("create table IMAGES (IMAGEID integer, FILENAME text);") + rows);
        return path;
    }

    void UseOrder(const TSlideOrder& order)
    {
        // The model reads the order only in LoadOrder, so writing the file alone changes nothing.
        SaveSlideOrder(Model.OrderFile(), order);
        Model.LoadOrder();
    }

    // Fixture is declared before Model, so it is constructed before the reference that Model takes
    // from it.
    TModelFixture Fixture;
    TForm1& Model = Fixture.Model();
};

}  // namespace

TEST_F(CatalogueTest, FirstStartMakesACatalogueAndFindsTheServerAddress)
{
    // "aaaa" asks FirstShow to look up the address, and with no catalogue name set it also makes a
    // catalogue.
    Model.SetText(TForm1::edtMyIP, QStringLiteral("aaaa"));
    Model.ActivityLog().Reset();
    Model.FirstShow();
    ASSERT_TRUE(Fixture.Errors.isEmpty()) << Fixture.Errors.join(QLatin1Char('\n')).toStdString();

    const QString catalogue = Model.Text(TForm1::edtDBFileName);
    // Dropping the folder and the slash leaves a name like "2017-08-12 16-11-05-042.sqlite3".
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d-\\d{3}\\.sqlite3$"))
                    .match(catalogue.mid(Fixture.Folder().size() + 1)).hasMatch()) << catalogue.toStdString();
    EXPECT_TRUE(catalogue.startsWith(Fixture.Folder() + QLatin1Char('/')));
    EXPECT_TRUE(QFile::exists(catalogue));

    const QString address = Model.Text(TForm1::edtMyIP);
    EXPECT_EQ(address, GetLocalIP());
    EXPECT_FALSE(address.startsWith(QStringLiteral("127.")));
    EXPECT_EQ(Model.Lines(TForm1::memoAllowdedIPs).last(), address);
    EXPECT_EQ(Model.Lines(TForm1::memoAllowdedIPs).size(), 5);

    const QString empty = QStringLiteral("Error JvFormStorage1AfterRestorePlacement '' is not a valid integer value");
    // One FirstShow call is expected to log the creation and then, twice, the placement error
    // followed by the launch line.
    EXPECT_EQ(LogEntries(Model), (QStringList{
        QStringLiteral("Created new database  ") + catalogue, empty,
        QStringLiteral("Application Launched, Total Images: 0"), empty,
        QStringLiteral("Application Launched, Total Images: 0")}));
    EXPECT_EQ(Model.StatusText(0), QStringLiteral("# of Images: 0"));
    EXPECT_EQ(Model.StatusText(1), QStringLiteral("Created new database"));

    // The next start finds the catalogue and the address: nothing is made or appended.
    Model.FirstShow();
    EXPECT_EQ(Model.Text(TForm1::edtDBFileName), catalogue);
    EXPECT_EQ(Model.Lines(TForm1::memoAllowdedIPs).size(), 5);
}

TEST_F(CatalogueTest, ServerAddressIsLookedUpOnlyForExactlyAaaa)
{
    const QString catalogue = MakeCatalogue(QStringLiteral("c.sqlite3"), QString());
    Model.SetText(TForm1::edtDBFileName, catalogue);
    Model.SetText(TForm1::edtMyIP, QStringLiteral("AAAA"));
    Model.FirstShow();
    EXPECT_EQ(Model.Text(TForm1::edtMyIP), QStringLiteral("AAAA"));

    // Already listed (in other letter case is the same line): not appended again.
    const QStringList allowed{GetLocalIP().toUpper(), QStringLiteral("127.0.0.1")};
    Model.SetLines(TForm1::memoAllowdedIPs, allowed);
    Model.SetText(TForm1::edtMyIP, QStringLiteral("aaaa"));
    Model.FirstShow();
    EXPECT_EQ(Model.Text(TForm1::edtMyIP), GetLocalIP());
    EXPECT_EQ(Model.Lines(TForm1::memoAllowdedIPs), allowed);
}

TEST_F(CatalogueTest, TotalImagesIsTheHighestImageNumber)
{
    const struct {
        const char* rows;
        int32_t total;
    } cases[] = {
        {"insert into IMAGES values (3, '/a.jpg'); insert into IMAGES values (41, '/b.jpg');", 41},
        {"insert into IMAGES values (0, '/a.jpg');", 0},
        {"", 0},
    };
    // k gives each case its own file, so earlier rows do not carry over.
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        Model.SetText(TForm1::edtDBFileName, MakeCatalogue(QStringLiteral("t%1.sqlite3").arg(k++), QLatin1String(c.rows)));
        // A value of 99 matches no case, so each case shows that FirstShow overwrites the count.
        Model.TotalImages = 99;
        Model.FirstShow();
        ASSERT_TRUE(Fixture.Errors.isEmpty());
        EXPECT_EQ(Model.TotalImages, c.total);
        EXPECT_EQ(Model.StatusText(0), QStringLiteral("# of Images: %1").arg(c.total));
    }
}

TEST_F(CatalogueTest, NotACatalogueIsReportedAndNothingIsLaunched)
{
    const QString path = QDir(Fixture.Folder()).filePath(QStringLiteral("other.sqlite3"));
    Sqlite(path, QStringLiteral("create table OTHER (X integer);"));
    Model.SetText(TForm1::edtDBFileName, path);
    Model.SetStatusText(0, QStringLiteral("before"));
    Model.ActivityLog().Reset();
    Model.FirstShow();
    // The SQL error is reported, while the status text and the log stay as they were.
    EXPECT_EQ(Fixture.Errors, QStringList{QStringLiteral("no such table: IMAGES")});
    EXPECT_EQ(Model.StatusText(0), QStringLiteral("before"));
    EXPECT_TRUE(LogEntries(Model).isEmpty());
}

TEST_F(CatalogueTest, LookupsCountLogAndShowTheRequestNumber)
{
    Model.SetText(TForm1::edtDBFileName, MakeCatalogue(QStringLiteral("l.sqlite3"),
        QStringLiteral("insert into IMAGES values (7, '/photos/a.jpg');")));
    Model.FirstShow();
    // Id 8 is not in the catalogue, so slide 1 resolves to an empty name and is still counted and
    // logged.
    UseOrder({7, 8});
    Model.ActivityLog().Reset();
    Model.TotalRequests = 0;

    // The status shows the count before this lookup: 0 here, then 1 and 2, and TotalRequests
    // reaches 4 after the fourth lookup. The logged line is the prefix, " requested " and the
    // name, which gives the double space.
    EXPECT_EQ(Model.GetImageFileNameByInx(0, QStringLiteral("10.1.1.1 html ")), QStringLiteral("/photos/a.jpg"));
    EXPECT_EQ(Model.StatusText(1), QStringLiteral("0"));
    EXPECT_EQ(Model.GetImageFileNameByInx(1, QStringLiteral("10.1.1.1 html ")), QString());
    EXPECT_EQ(Model.StatusText(1), QStringLiteral("1"));
    // Outside the order the show loops: slide 2 is slide 0 again, -1 the last one,
    // counted and logged like any other lookup.
    EXPECT_EQ(Model.GetImageFileNameByInx(2, QStringLiteral("::1 html ")), QStringLiteral("/photos/a.jpg"));
    EXPECT_EQ(Model.StatusText(1), QStringLiteral("2"));
    EXPECT_EQ(Model.GetImageFileNameByInx(-1, QStringLiteral("::1 html ")), QString());
    EXPECT_EQ(Model.TotalRequests, 4);
    EXPECT_EQ(LogEntries(Model), (QStringList{
        QStringLiteral("10.1.1.1 html  requested /photos/a.jpg"),
        QStringLiteral("10.1.1.1 html  requested "),
        QStringLiteral("::1 html  requested /photos/a.jpg"),
        QStringLiteral("::1 html  requested ")}));
}

TEST_F(CatalogueTest, SlideNumbersLoopRoundTheOrder)
{
    QString rows;
    for (int id = 0; id < 3; ++id)
        rows += QStringLiteral("insert into IMAGES values (%1, '/p/%1.jpg');").arg(id);
    Model.SetText(TForm1::edtDBFileName, MakeCatalogue(QStringLiteral("loop.sqlite3"), rows));
    Model.FirstShow();
    // With order {2, 0, 1}, slide n maps to position n mod 3, wrapped up into 0..2. For -1 that is
    // position 2, id 1. For 2147483647 it is position 1, id 0. For -2147483648 it is -2 + 3 = 1,
    // id 0.
    UseOrder({2, 0, 1});
    const struct {
        int32_t slide;
        const char* name;
    } cases[] = {
        {0, "/p/2.jpg"}, {2, "/p/1.jpg"}, {3, "/p/2.jpg"}, {4, "/p/0.jpg"}, {-1, "/p/1.jpg"}, {-3, "/p/2.jpg"},
        {-4, "/p/1.jpg"}, {2147483647, "/p/0.jpg"}, {-2147483647 - 1, "/p/0.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slide);
        EXPECT_EQ(Model.GetImageFileNameByInx(c.slide, QStringLiteral("t html ")), QLatin1String(c.name));
        EXPECT_EQ(Model.PeekImageFileName(c.slide), QLatin1String(c.name));
    }
    // The look ahead counts and logs nothing.
    const int32_t counted = Model.TotalRequests;
    Model.ActivityLog().Reset();
    Model.PeekImageFileName(5);
    EXPECT_EQ(Model.TotalRequests, counted);
    EXPECT_TRUE(LogEntries(Model).isEmpty());

    // An empty order answers every slide with an empty name, and each lookup is still counted: two
    // more.
    UseOrder({});
    EXPECT_EQ(Model.GetImageFileNameByInx(0, QStringLiteral("t html ")), QString());
    EXPECT_EQ(Model.GetImageFileNameByInx(-1, QStringLiteral("t html ")), QString());
    EXPECT_EQ(Model.TotalRequests, counted + 2);
}

TEST_F(CatalogueTest, LookupFailureIsLoggedAndAnswersEmpty)
{
    const QString path = QDir(Fixture.Folder()).filePath(QStringLiteral("x.sqlite3"));
    // The column is NAME, not FILENAME, so the lookup query fails.
    Sqlite(path, QStringLiteral("create table IMAGES (IMAGEID integer, NAME text); insert into IMAGES values (0, 'n');"));
    Model.SetText(TForm1::edtDBFileName, path);
    Model.FirstShow();
    UseOrder({0});
    Model.ActivityLog().Reset();
    Model.TotalRequests = 0;
    Model.SetStatusText(1, QStringLiteral("untouched"));
    EXPECT_EQ(Model.GetImageFileNameByInx(0, QStringLiteral("h html ")), QString());
    // A failed lookup is neither counted nor shown in the status, only logged with the caller's
    // prefix.
    EXPECT_EQ(Model.TotalRequests, 0);
    EXPECT_EQ(Model.StatusText(1), QStringLiteral("untouched"));
    EXPECT_EQ(LogEntries(Model), QStringList{QStringLiteral(
        "h html  Error running SQL, probably share resource error Field 'FILENAME' not found")});
}

TEST_F(CatalogueTest, NamesAreStoredAsUtf8)
{
    Model.FirstShow();  // a fresh catalogue from the template
    // Ids come from TotalImages. The first AddImage gets 0, the second gets 1, and the count ends
    // at 2, as the status line "1 …" shows.
    Model.TotalImages = 0;
    const QString accented = QStringLiteral("/fotos/\u00C9t\u00E9 \u65E5\u672C/\U0001F600.jpg");
    // A lone high surrogate has no UTF-8 form and is expected to come back as U+FFFD.
    const QString lone = QStringLiteral("/fotos/a") + QChar(0xD800) + QStringLiteral("b.jpg");
    Model.AddImage(accented);
    Model.AddImage(lone);
    EXPECT_EQ(Model.TotalImages, 2);
    EXPECT_EQ(Model.StatusText(0), QStringLiteral("1 ") + lone);
    UseOrder({0, 1});
    EXPECT_EQ(Model.GetImageFileNameByInx(0, QString()), accented);
    EXPECT_EQ(Model.GetImageFileNameByInx(1, QString()),
              QStringLiteral("/fotos/a") + QChar(QChar::ReplacementCharacter) + QStringLiteral("b.jpg"));
}

TEST_F(CatalogueTest, ConnectionIsOpenedWithTheFivePragmas)
{
    Model.FirstShow();
    TCatalogue& connection = Model.ImageslistConnection();
    EXPECT_EQ(connection.PragmaValue(QStringLiteral("cache_size")), QStringLiteral("10000"));
    EXPECT_EQ(connection.PragmaValue(QStringLiteral("locking_mode")), QStringLiteral("exclusive"));
    EXPECT_EQ(connection.PragmaValue(QStringLiteral("synchronous")), QStringLiteral("0"));
    EXPECT_EQ(connection.PragmaValue(QStringLiteral("journal_mode")), QStringLiteral("delete"));
    EXPECT_EQ(connection.PragmaValue(QStringLiteral("foreign_keys")), QStringLiteral("1"));
}

TEST_F(CatalogueTest, NewDatabaseTwiceInOneMillisecondOpensTheFirstFile)
{
    const QDateTime instant(QDate(2017, 8, 12), QTime(16, 11, 5, 42));
    Model.SetClock([instant] { return instant; });
    // The clock is fixed, so both clicks derive the same file name, milliseconds included as
    // "042".
    ASSERT_TRUE(Model.Invoke([&] { Model.Button3Click(); }));
    const QString first = Model.Text(TForm1::edtDBFileName);
    EXPECT_EQ(first, Fixture.Folder() + QStringLiteral("/2017-08-12 16-11-05-042.sqlite3"));
    Model.TotalImages = 12;
    // AddImage stores id 12 and raises TotalImages to 13. Reopening gives 12 again, because the
    // total is read back as the highest stored id.
    Model.AddImage(QStringLiteral("/kept.jpg"));

    ASSERT_TRUE(Model.Invoke([&] { Model.Button3Click(); }));
    EXPECT_EQ(Model.Text(TForm1::edtDBFileName), first);
    EXPECT_EQ(Model.TotalImages, 12);  // the existing file, not a fresh copy
    EXPECT_TRUE(LogEntries(Model).contains(QStringLiteral("Created new database  ") + first));

    // Catalogues the program makes open in the command-line tool once it lets go.
    Model.ImageslistConnection().Close();
    EXPECT_EQ(Sqlite(first, QStringLiteral("select IMAGEID || ' ' || FILENAME from IMAGES;")),
              QStringLiteral("12 /kept.jpg"));
}

TEST_F(CatalogueTest, NewDatabaseThatCannotBeMadeKeepsTheCurrentOne)
{
    ASSERT_TRUE(Model.Invoke([&] { Model.Button3Click(); }));
    const QString current = Model.Text(TForm1::edtDBFileName);
    Model.AddImage(QStringLiteral("/kept.jpg"));
    Model.SetStatusText(1, QStringLiteral("before"));
    // Without the template no new catalogue can be copied, so the button is expected to fail.
    ASSERT_TRUE(QFile::remove(Model.TemplateFile()));
    Fixture.Errors.clear();
    Model.ActivityLog().Reset();
    Model.SetClock([] { return QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5, 6)); });

    // Invoke reports the failure as false, and the error text is collected in Fixture.Errors.
    EXPECT_FALSE(Model.Invoke([&] { Model.Button3Click(); }));
    ASSERT_EQ(Fixture.Errors.size(), 1);
    EXPECT_TRUE(Fixture.Errors[0].startsWith(QStringLiteral("Cannot open file \"") + Model.TemplateFile()))
        << Fixture.Errors[0].toStdString();
    // Nothing names a file that was never made; the catalogue in use stays in use.
    EXPECT_EQ(Model.Text(TForm1::edtDBFileName), current);
    EXPECT_EQ(Model.ImageslistConnection().Database(), current);
    EXPECT_EQ(Model.StatusText(1), QStringLiteral("before"));
    EXPECT_TRUE(LogEntries(Model).isEmpty());
    // The name is derived from the fixed clock, so its absence shows that no file was left behind.
    EXPECT_FALSE(QFileInfo::exists(Fixture.Folder() + QStringLiteral("/2020-01-02 03-04-05-006.sqlite3")));
    EXPECT_EQ(Model.ImageslistConnection().SelectFileName(0), QStringLiteral("/kept.jpg"));
}
