/*
 * Tests the settings store, first the INI file class on its own and then whole runs of the model
 * in a temporary program folder. In those runs FirstShow restores the settings and CloseAccepted
 * saves them. Each run is a fresh model made by Start, so settings reach the next run only through
 * the file, and a fake window records which placement the restore applies. Hand-written files with
 * later timestamps, golden files, byte-order marks, and read-only or size-limited files show how
 * the store reads, tidies and rewrites the file, and that a failed write leaves the old file as it
 * was.
 */
#include "settings/inifile.h"
#include "settings/settingsstore.h"

#include "app/form1.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTemporaryDir>

#include "tests/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

namespace {


void WriteAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    // A hand edit a moment later than the program's own write.
    const time_t later = QFileInfo(path).lastModified().toSecsSinceEpoch() + 5;
    timeval times[2] = {{later, 0}, {later, 0}};
    ::utimes(QFile::encodeName(path).constData(), times);
}

QByteArray Golden(const char* name)
{
    // Golden files are read from the source tree, unchanged; only WithFolder alters them.
    return ReadAll(QStringLiteral(VISTREL_SOURCE_DIR "/tests/golden/") + QLatin1String(name));
}

// A window on one 1920x1080 monitor at 96 dpi, placed at 10,20-550,400.
class TFakeWindow : public IWindowPlacement {
public:
    // Fixed answers make the restore's checks predictable: a saved density other than 96, or a
    // point outside 1920x1080, must reject a saved position.
    TPlacement Current() const override { return FCurrent; }
    int PixelsPerInch() const override { return 96; }
    QSize DesktopSize() const override { return {1920, 1080}; }
    bool OnMonitor(const QPoint& p) const override { return QRect(0, 0, 1920, 1080).contains(p); }
    // Counts each apply and keeps the last geometry and show command; an empty geometry means only
    // the show command was applied.
    void Apply(const std::optional<TPlacement>& geometry, int showCmd) override
    {
        ++Applied;
        AppliedGeometry = geometry;
        AppliedShowCmd = showCmd;
    }

    // This is also the placement a close saves, which later tests read back as
    // NormPos=10,20,550,400 with ShowCmd=1.
    TPlacement FCurrent{1, 0, {-1, -1}, {-1, -1}, 10, 20, 550, 400};
    int Applied = 0;
    std::optional<TPlacement> AppliedGeometry;
    int AppliedShowCmd = 0;
};

// A model in a temporary program folder with a catalogue, so that the after-restore
// handler finds what it needs without touching anything machine-specific.
class SettingsTest : public ::testing::Test {
protected:
    // Ends the current run (its model saves as it goes) and starts the next one.
    void Start()
    {
        // The old model is destroyed first, so its last save is on disk before the new model reads
        // the file.
        Model.reset();
        Model = MakeModel();
    }

    std::unique_ptr<TForm1> MakeModel()
    {
        // QFile::copy does not overwrite, so a catalogue left by an earlier run in the same folder
        // is kept.
        auto model = std::make_unique<TForm1>(TAppPaths::InFolder(Dir.path()));
        QFile::copy(QStringLiteral(VISTREL_TEMPLATE), Catalogue());
        // These values are set before FirstShow; as the next-run test shows, a saved value
        // restored there replaces them.
        model->SetText(TForm1::edtDBFileName, Catalogue());
        model->SetText(TForm1::edtMyIP, QStringLiteral("192.0.2.50"));
        model->SetWindowPlacement(&Window);
        // Errors from every run collect in one list for the test to inspect.
        QObject::connect(model.get(), &TForm1::errorReported, [this](const QString& m) { Errors << m; });
        return model;
    }

    QString Catalogue() const { return Dir.path() + QStringLiteral("/c.sqlite3"); }
    QString Ini() const { return Dir.path() + QStringLiteral("/Vistrel.ini"); }
    // Golden files hold @FOLDER@ wherever the temporary folder's path is written.
    QByteArray WithFolder(QByteArray golden) const { return golden.replace("@FOLDER@", Dir.path().toUtf8()); }

    QTemporaryDir Dir;
    TFakeWindow Window;
    QStringList Errors;
    std::unique_ptr<TForm1> Model;
};

}  // namespace

TEST(IniFile, KeepsOrderReplacesInPlaceAndMatchesWithoutCase)
{
    TIniFile ini;
    // Line ends may be CRLF, LF or a lone CR, mixed within one text.
    ini.Parse("[A]\r\nx=1\r\ny=2\n[B]\rz=3\r\n");
    // Section and key names match regardless of case. A replaced value keeps the stored key's
    // spelling and position, giving x=10 as the first line of A.
    ini.SetValue(QStringLiteral("a"), QStringLiteral("X"), QStringLiteral("10"));
    // A new key goes to the end of its section, and a new section goes to the end of the file.
    ini.SetValue(QStringLiteral("A"), QStringLiteral("w"), QStringLiteral("4"));
    ini.SetValue(QStringLiteral("C"), QStringLiteral("k"), QStringLiteral("v"));
    // Removing B's only key leaves its header with no entries.
    ini.RemoveKey(QStringLiteral("b"), QStringLiteral("Z"));
    // Output uses CRLF and ends every section with a blank line, whatever line ends were parsed.
    EXPECT_EQ(ini.Serialize(), QByteArray("[A]\r\nx=10\r\ny=2\r\nw=4\r\n\r\n[B]\r\n\r\n[C]\r\nk=v\r\n\r\n"));
    EXPECT_EQ(ini.Value(QStringLiteral("c"), QStringLiteral("K")), QStringLiteral("v"));
    // A missing key gives nullopt, not an empty string.
    EXPECT_FALSE(ini.Value(QStringLiteral("A"), QStringLiteral("missing")).has_value());
}

TEST_F(SettingsTest, FirstStartLeavesAnEmptyFileAndTheFirstCloseWritesEveryKey)
{
    Start();
    // With no settings file the restore creates an empty one and reports no error.
    Model->FirstShow();
    ASSERT_TRUE(Errors.isEmpty()) << Errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(QFile::exists(Ini()));
    EXPECT_EQ(ReadAll(Ini()), QByteArray());
    Model->CloseAccepted();
    // The first close writes every stored key, in the golden file's order, with the folder path
    // filled in.
    EXPECT_EQ(ReadAll(Ini()), WithFolder(Golden("first-close.ini")));

    // A window destroyed after the close does not save again, but the store's last
    // flush writes the same copy.
    Model.reset();
    // With the model gone the file still matches the golden file byte for byte.
    EXPECT_EQ(ReadAll(Ini()), WithFolder(Golden("first-close.ini")));
}

TEST_F(SettingsTest, SettingsComeBackInTheNextRun)
{
    Start();
    Model->FirstShow();
    // The values test round trips: a non-ASCII path with a space, flags set both ways, and list
    // lines that are empty or contain an equals sign.
    Model->SetText(TForm1::EditPort, QStringLiteral("9901"));
    Model->SetText(TForm1::edtImagesPath, QStringLiteral("/srv/Fotos \u00DCbersicht"));
    Model->SetFlag(TForm1::cbResize, true);
    Model->SetFlag(TForm1::cbLogFile, false);
    Model->SetLines(TForm1::memoExclude, {QStringLiteral("thumb"), QString(), QStringLiteral("x=y")});
    Model->CloseAccepted();
    Start();
    Model->SetText(TForm1::edtMyIP, QStringLiteral("aaaa"));  // the saved one wins
    EXPECT_EQ(Model->Text(TForm1::EditPort), QStringLiteral("9900"));  // nothing applied yet
    Model->FirstShow();
    EXPECT_EQ(Model->Text(TForm1::EditPort), QStringLiteral("9901"));
    EXPECT_EQ(Model->Text(TForm1::edtImagesPath), QStringLiteral("/srv/Fotos \u00DCbersicht"));
    EXPECT_TRUE(Model->Flag(TForm1::cbResize));
    EXPECT_FALSE(Model->Flag(TForm1::cbLogFile));
    EXPECT_EQ(Model->Lines(TForm1::memoExclude), (QStringList{"thumb", "", "x=y"}));
    EXPECT_EQ(Model->Text(TForm1::edtMyIP), QStringLiteral("192.0.2.50"));
    // The fake's own placement, saved at the previous close, is applied back with right edge 550
    // and show command 1.
    ASSERT_TRUE(Window.AppliedGeometry.has_value());
    EXPECT_EQ(Window.AppliedGeometry->Right, 550);
    EXPECT_EQ(Window.AppliedShowCmd, 1);
}

TEST_F(SettingsTest, ShorterListsLoseTheirSurplusItems)
{
    Start();
    Model->FirstShow();
    Model->SetLines(TForm1::memoAllowdedIPs, {"a", "b", "c", "d", "e"});
    Model->CloseAccepted();
    // Saving a shorter list must delete the stored Item3 and Item4, not just lower Count.
    Model->SetLines(TForm1::memoAllowdedIPs, {"a", "b", "c"});
    Model->CloseAccepted();
    TIniFile ini;
    ini.Parse(ReadAll(Ini()));
    const QString section = QStringLiteral("Form1\\memoAllowdedIPs_Lines");
    EXPECT_EQ(ini.Value(section, QStringLiteral("Count")), QStringLiteral("3"));
    EXPECT_EQ(ini.Value(section, QStringLiteral("Item2")), QStringLiteral("c"));
    EXPECT_FALSE(ini.Value(section, QStringLiteral("Item3")).has_value());
    EXPECT_FALSE(ini.Value(section, QStringLiteral("Item4")).has_value());
    // Items are written in index order, and Count comes after them.
    EXPECT_TRUE(ReadAll(Ini()).contains("[Form1\\memoAllowdedIPs_Lines]\r\nItem0=a\r\nItem1=b\r\nItem2=c\r\nCount=3\r\n\r\n"));
}

TEST_F(SettingsTest, HandEditsAreTidiedByTheRestoreAndKeptByTheSave)
{
    WriteAll(Ini(), Golden("hand-edited.ini"));
    Start();
    Model->FirstShow();
    // The restore rewrites the hand-edited file in tidied form before any close.
    EXPECT_EQ(ReadAll(Ini()), Golden("hand-edited-restored.ini"));
    EXPECT_EQ(Model->Text(TForm1::edtInterval), QStringLiteral("9"));
    EXPECT_EQ(Model->Lines(TForm1::memoExclude), QStringList{QStringLiteral("thumb")});

    // While the program runs the operator adds a key and changes a stored one.
    QByteArray edited = ReadAll(Ini());
    // The edit changes the interval to 12 and adds an unknown key right after it.
    edited.replace("edtInterval_Text=9", "edtInterval_Text=12\r\nMyNote=keep me");
    WriteAll(Ini(), edited);
    Model->CloseAccepted();
    const QByteArray saved = ReadAll(Ini());
    // The close writes the model's interval of 9 over the hand edit. It keeps the unknown key and
    // the line without an equals sign in their places and adds FormVersion=0.
    EXPECT_TRUE(saved.contains("[Form1]\r\nedtInterval_Text=9\r\nMyNote=keep me\r\na line without equals\r\nFormVersion=0\r\n"))
        << saved.toStdString();
}

TEST_F(SettingsTest, ByteOrderMarkedFilesKeepTheirEncoding)
{
    const QString text = QStringLiteral("[Form1]\r\nedtImagesPath_Text=/fotos/\u00DCbersicht \u65E5\u672C\r\n");
    // UTF-16LE text after the FF FE mark, including characters outside Latin-1.
    WriteAll(Ini(), QByteArray("\xFF\xFE") + QByteArray(QStringEncoder(QStringEncoder::Utf16LE)(text)));
    Start();
    Model->FirstShow();
    EXPECT_EQ(Model->Text(TForm1::edtImagesPath), QStringLiteral("/fotos/\u00DCbersicht \u65E5\u672C"));
    Model->CloseAccepted();
    const QByteArray saved = ReadAll(Ini());
    // The save writes the same mark and encoding back.
    ASSERT_TRUE(saved.startsWith("\xFF\xFE"));
    const QString decoded = QStringDecoder(QStringDecoder::Utf16LE)(saved.mid(2));
    EXPECT_TRUE(decoded.startsWith(QStringLiteral("[Form1]\r\nedtImagesPath_Text=/fotos/\u00DCbersicht \u65E5\u672C\r\nFormVersion=0\r\n")));
    // Keys the file lacked are added in the same encoding.
    EXPECT_TRUE(decoded.contains(QStringLiteral("EditPort_Text=9900\r\n")));

    // The model is destroyed before the file is replaced, so its final save cannot overwrite the
    // new content.
    Model.reset();
    WriteAll(Ini(), "\xEF\xBB\xBF[Form1]\r\nedtInterval_Text=4\r\n");
    Start();
    Model->FirstShow();
    Model->CloseAccepted();
    // A UTF-8 file with its mark is saved with the mark and its first lines unchanged.
    EXPECT_TRUE(ReadAll(Ini()).startsWith("\xEF\xBB\xBF[Form1]\r\nedtInterval_Text=4\r\n"));
}

TEST_F(SettingsTest, FlagsReadTheWordListsThenIntegers)
{
    const struct {
        const char* value;
        bool logging;
    } cases[] = {
        {"no", false}, {"2", true}, {"", false}, {"maybe", true}, {"Y", true}, {"n", false},
        {"FALSE", false}, {"yes", true}, {"0", false},
    };
    // Each case starts a new model on a file holding only this flag. "no", "n", "FALSE", "0" and
    // an empty value read as false; "yes", "Y", "2" and also "maybe" read as true.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Model.reset();
        WriteAll(Ini(), QByteArray("[Form1]\r\ncbLogFile_Checked=") + c.value + "\r\n");
        Start();
        Model->FirstShow();
        EXPECT_EQ(Model->Flag(TForm1::cbLogFile), c.logging);
    }
}

TEST_F(SettingsTest, NegativeFormVersionAppliesNothing)
{
    // A negative version skips the whole restore, settings and window position alike.
    WriteAll(Ini(), "[Form1]\r\nFormVersion=-1\r\nedtInterval_Text=9\r\nNormPos=1,1,300,300\r\n");
    Start();
    Model->ActivityLog().Reset();
    Model->FirstShow();
    EXPECT_TRUE(Errors.isEmpty());
    EXPECT_EQ(Model->Text(TForm1::edtInterval), QStringLiteral("6"));
    EXPECT_EQ(Window.Applied, 0);
    // The after-restore start-up does not run either: no launch line is logged and no catalogue is
    // opened.
    EXPECT_FALSE(Model->ActivityLog().Buffered().contains(QStringLiteral("Application Launched")));
    EXPECT_EQ(Model->ImageslistConnection().Database(), QString());
    Model->CloseAccepted();
    const QByteArray saved = ReadAll(Ini());
    // The close still saves, writing FormVersion=0 and the model's current values over the file's
    // 9 and 1,1,300,300.
    EXPECT_TRUE(saved.startsWith("[Form1]\r\nFormVersion=0\r\nedtInterval_Text=6\r\nNormPos=10,20,550,400\r\nShowCmd=1\r\n"))
        << saved.toStdString();
    EXPECT_TRUE(saved.contains("EditPort_Text=9900\r\n"));
}

TEST_F(SettingsTest, FormVersionThatIsNoIntegerFailsTheRestore)
{
    WriteAll(Ini(), "[Form1]\r\nFormVersion=abc\r\nedtInterval_Text=9\r\n");
    Start();
    Model->FirstShow();
    // The version text must parse as an integer; otherwise the restore reports this message and
    // leaves every setting at its default.
    EXPECT_EQ(Errors, QStringList{QStringLiteral("'abc' is not a valid integer value")});
    EXPECT_EQ(Model->Text(TForm1::edtInterval), QStringLiteral("6"));
    Model->CloseAccepted();
    // After the failed restore the close writes only FormVersion=0 and adds no other key. The
    // file's interval line stays at 9 while the model holds 6.
    EXPECT_EQ(ReadAll(Ini()), QByteArray("[Form1]\r\nFormVersion=0\r\nedtInterval_Text=9\r\n\r\n"));
}

TEST_F(SettingsTest, PlacementNeedsTheSameDensityAndAVisibleRectangle)
{
    const struct {
        const char* keys;
        bool applied;
    } cases[] = {
        {"PixelsPerInch=96\r\nNormPos(1920x1080)=100,50,700,450\r\nNormPos=1,1,2,2\r\n", true},
        {"PixelsPerInch=120\r\nNormPos=100,50,700,450\r\n", false},      // another density
        {"NormPos=100,50,700,450\r\n", true},                              // density missing: current
        {"PixelsPerInch=96\r\nNormPos=700,50,100,450\r\n", false},       // left not below right
        {"PixelsPerInch=96\r\nNormPos=1800,50,2000,450\r\n", false},     // off the monitor
        {"PixelsPerInch=96\r\nShowCmd=3\r\n", false},                     // no position keys
    };
    // Each case starts fresh with ShowCmd=3 and interval 7. The position is applied only when the
    // saved density is 96 or absent, left is below right, and the rectangle lies on the monitor;
    // 1800 to 2000 runs past 1920 and is rejected. In the first case the key tagged with the
    // 1920x1080 desktop size wins over the plain NormPos.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        Model.reset();
        WriteAll(Ini(), QByteArray("[Form1]\r\nShowCmd=3\r\nedtInterval_Text=7\r\n") + c.keys);
        // The fake is reset so that its count and recorded values belong to this case alone.
        Window = TFakeWindow();
        Start();
        Model->FirstShow();
        // The show command is applied exactly once in every case, with or without geometry.
        EXPECT_EQ(Window.Applied, 1);
        EXPECT_EQ(Window.AppliedGeometry.has_value(), c.applied);
        if (c.applied) {
            EXPECT_EQ(Window.AppliedGeometry->Left, 100);
            EXPECT_EQ(Window.AppliedGeometry->Bottom, 450);
        }
        EXPECT_EQ(Window.AppliedShowCmd, 3);
        EXPECT_EQ(Model->Text(TForm1::edtInterval), QStringLiteral("7"));  // settings apply regardless
    }
}

TEST_F(SettingsTest, ReadOnlyFileIsNeverWritten)
{
    WriteAll(Ini(), "[Form1]\r\n; keep\r\nedtInterval_Text=9\r\n");
    // Read-only for everyone, so the store is expected not to write it at all.
    ASSERT_EQ(::chmod(QFile::encodeName(Ini()).constData(), 0444), 0);
    Start();
    Model->FirstShow();
    Model->CloseAccepted();
    Model.reset();
    // After the close and the destruction the bytes, comment line included, are unchanged, and no
    // error is reported.
    EXPECT_EQ(ReadAll(Ini()), QByteArray("[Form1]\r\n; keep\r\nedtInterval_Text=9\r\n"));
    EXPECT_TRUE(Errors.isEmpty());
}

TEST_F(SettingsTest, RemotePasswordIsStoredOnlyAsASaltedHash)
{
    Start();
    Model->FirstShow();
    Model->SetRemoteCredentials(QStringLiteral("admin"), QStringLiteral("s3cret-P\u00E4ss"));
    Model->CloseAccepted();
    const QByteArray saved = ReadAll(Ini());
    EXPECT_TRUE(saved.contains("RemoteUser_Text=admin\r\n"));
    // The stored value begins with the scheme name and iteration count, followed by the salt and
    // hash.
    EXPECT_TRUE(saved.contains("RemotePassword_Hash=pbkdf2-sha256$100000$"));
    EXPECT_FALSE(saved.contains("s3cret"));
    Model.reset();

    Start();
    Model->FirstShow();
    EXPECT_TRUE(Model->CheckRemoteCredentials(QStringLiteral("admin"), QStringLiteral("s3cret-P\u00E4ss")));
    EXPECT_FALSE(Model->CheckRemoteCredentials(QStringLiteral("admin"), QStringLiteral("s3cret")));
    // The user name is compared with case, so "Admin" is refused.
    EXPECT_FALSE(Model->CheckRemoteCredentials(QStringLiteral("Admin"), QStringLiteral("s3cret-P\u00E4ss")));
    // Two saves of the same password differ: the salt is random.
    const QString first = Model->RemotePassword();
    Model->SetRemoteCredentials(QStringLiteral("admin"), QStringLiteral("s3cret-P\u00E4ss"));
    EXPECT_NE(Model->RemotePassword(), first);
    // No user, no access.
    Model->SetRemoteCredentials(QString(), QString());
    // Empty credentials do not match, even against an empty stored user.
    EXPECT_FALSE(Model->CheckRemoteCredentials(QString(), QString()));
}

TEST_F(SettingsTest, ListSectionsWithoutCountEmptyTheList)
{
    WriteAll(Ini(), "[Form1\\memoAllowdedIPs_Lines]\r\nItem0=x\r\n[Form1\\memoExclude_Lines]\r\nItem1=b\r\nCount=3\r\n");
    Start();
    // A list section without Count restores as empty even when it has items. With Count=3, items
    // missing from the file become empty lines.
    Model->FirstShow();
    EXPECT_EQ(Model->Lines(TForm1::memoAllowdedIPs), QStringList());
    EXPECT_EQ(Model->Lines(TForm1::memoExclude), (QStringList{"", "b", ""}));
}

// Between closes the settings are saved whenever the catalogue's name changes, so
// that a power cut never leaves a catalogue that no setting names.
TEST_F(SettingsTest, NewCatalogueIsNamedInTheFileAtOnce)
{
    QFile::copy(QStringLiteral(VISTREL_TEMPLATE), Dir.path() + QStringLiteral("/images.empty.sqlite3"));
    Start();
    Model->SetText(TForm1::edtDBFileName, Dir.path() + QStringLiteral("/missing.sqlite3"));
    Model->FirstShow();  // first start: the named catalogue is missing, a new one is made
    ASSERT_TRUE(Errors.isEmpty()) << Errors.join(QLatin1Char('\n')).toStdString();
    // The new catalogue gets a name other than the missing one, and the file names it before any
    // close.
    const QString first = Model->Text(TForm1::edtDBFileName);
    EXPECT_NE(first, Dir.path() + QStringLiteral("/missing.sqlite3"));
    EXPECT_TRUE(QString::fromUtf8(ReadAll(Ini())).contains(QStringLiteral("edtDBFileName_Text=") + first + QStringLiteral("\r\n")));

    // A fixed clock makes the name Button3 builds predictable; milliseconds are padded to three
    // digits, so 10 becomes 010.
    Model->SetClock([] { return QDateTime(QDate(2021, 5, 6), QTime(7, 8, 9, 10)); });
    ASSERT_TRUE(Model->Invoke([&] { Model->Button3Click(); }));
    const QString second = Model->Text(TForm1::edtDBFileName);
    EXPECT_EQ(second, Dir.path() + QStringLiteral("/2021-05-06 07-08-09-010.sqlite3"));
    EXPECT_TRUE(QString::fromUtf8(ReadAll(Ini())).contains(QStringLiteral("edtDBFileName_Text=") + second + QStringLiteral("\r\n")));
    EXPECT_FALSE(Model->JvFormStorage1().Saved());  // the close still saves
}

// A save that cannot be written is reported and leaves the file as it was.
TEST_F(SettingsTest, FailedSaveIsReportedAndLeavesTheFileWhole)
{
    Start();
    Model->FirstShow();
    // A first close gives a complete file to compare against.
    Model->CloseAccepted();
    const QByteArray before = ReadAll(Ini());
    ASSERT_FALSE(before.isEmpty());
    Model->SetText(TForm1::edtInterval, QStringLiteral("17"));
    {
        // File writes beyond 16 bytes fail while this object lives, so saving the changed interval
        // cannot complete.
        TFileSizeLimit full(16);
        Model->CloseAccepted();
    }
    ASSERT_EQ(Errors.size(), 1);
    EXPECT_TRUE(Errors[0].startsWith(QStringLiteral("The settings were not saved. Cannot write file \"") + Ini()))
        << Errors[0].toStdString();
    // The earlier file is left byte for byte as it was.
    EXPECT_EQ(ReadAll(Ini()), before);
    // No temporary file is left in the folder.
    EXPECT_EQ(QDir(Dir.path()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".tmp")), QStringList{});
}
