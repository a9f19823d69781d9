/*
 * Unit checks of TWebModule1's dispatching, with a fake IWebHost in place of the program.
 * TFakeHost answers from fields a test sets and records each call as a line of text. The tests
 * then compare what the module looked up, rendered ahead, rendered, logged and counted. Each
 * Request builds a new module over the same host and a temporary folder with small arrow, logo and
 * photo files, dispatches one GET and captures what the response sends.
 */
#include "app/exception.h"
#include "web/webmodule.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <optional>

namespace {

// The program as the web actions see it, with nothing behind it but what a test sets.
class TFakeHost : public IWebHost {
public:
    // Folder is kept with a trailing slash, and that is what ProgramFolder returns.
    explicit TFakeHost(const QString& folder) : Folder(folder + QLatin1Char('/')) {}

    // Returns fixed template values; PagesFail makes it throw, so a test can see how a failing
    // page is handled.
    TTemplateValues PageValues() const override
    {
        if (PagesFail)
            throw Exception(QStringLiteral("values unavailable"));
        TTemplateValues values;
        values.ImagesPath = QStringLiteral("/photos");
        values.TotalImages = 9;
        values.Interval = QStringLiteral("8");
        values.EffectSec = QStringLiteral("2");
        return values;
    }
    // Records each lookup as 'index by address' and returns the path set in Slides for that index,
    // or an empty string when none is set.
    QString GetImageFileNameByInx(int32_t Inx, const QString& RemoteIP) override
    {
        LookUps << QStringLiteral("%1 by %2").arg(Inx).arg(RemoteIP);
        return Slides.value(Inx);
    }
    void RenderAhead(int32_t q, const QString& fileName, int32_t fitHeight) override
    {
        // ' fit N' is recorded only for a non-zero height, so a zero height reads as a plain
        // render ahead.
        Ahead << QStringLiteral("%1 %2").arg(q).arg(fileName) + (fitHeight ? QStringLiteral(" fit %1").arg(fitHeight) : QString());
    }
    TRendered RenderSlide(const QString& fileName, bool resize, int32_t height, bool exifRotate, bool shrinkOnly) override
    {
        // The resize and exifRotate flags appear as 1 or 0, as the expectations show, and '
        // shrink' is added for shrink-only renders. Every call returns the same Render value.
        Rendered << QStringLiteral("%1 %2 %3 %4").arg(fileName).arg(resize).arg(height).arg(exifRotate)
                + (shrinkOnly ? QStringLiteral(" shrink") : QString());
        return Render;
    }
    TFileNameList& FileNameEntries() override { return Names; }
    TImageSettings ImageSettings() const override { return Settings; }
    void IncImageReq() override { ++ImageRequests; }
    void Log(const QString& Line) override { Logged << Line; }
    QString ProgramFolder() const override { return Folder; }
    TServerContainer1* RemoteMethods() const override { return nullptr; }

    QString Folder;
    bool PagesFail = false;
    QMap<int32_t, QString> Slides;
    TRendered Render;
    TFileNameList Names;
    TImageSettings Settings;
    int ImageRequests = 0;
    QStringList LookUps, Ahead, Rendered, Logged;
};

// What the response sender saw: status, effective content type and body.
struct TSent {
    int Status = 0;
    QString ContentType;
    QByteArray Body;
};

class WebSeamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        // The two program-folder files get short, distinct contents, chosen by the first letter of
        // the name, so a test can tell which one was sent.
        for (const char* name : {"2leftarrow.png", "logo.jpg"}) {
            QFile file(Dir.filePath(QLatin1String(name)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(name[0] == '2' ? "arrow" : "logo");
        }
        // The photo sits in a subfolder, so the overlay text can show the folder name before the
        // file name.
        QDir().mkpath(Dir.filePath(QStringLiteral("photos/summer")));
        QFile photo(Photo);
        ASSERT_TRUE(photo.open(QIODevice::WriteOnly));
        photo.write("jpeg");
    }

    // A new module is built for each call, so only Host and the folder carry state between
    // requests; the result is empty when the module sends nothing.
    std::optional<TSent> Request(const char* target, const char* client = "192.0.2.5")
    {
        TWebModule1 module(Host);
        TWebRequest request = TWebRequest::FromTarget(QStringLiteral("GET"), target, QLatin1String(client));
        TWebResponse response;
        std::optional<TSent> sent;
        response.SetSender([&](const TWebResponse& r) {
            sent = TSent{r.StatusCode, r.EffectiveContentType(), r.BodyBytes()};
        });
        module.DispatchRequest(request, response);
        return sent;
    }

    QTemporaryDir Dir;
    // Declared after Dir, so Dir's path exists when Photo and Host are initialized.
    QString Photo = Dir.filePath(QStringLiteral("photos/summer/beach.jpg"));
    TFakeHost Host{Dir.path()};
};

}  // namespace

// The overlay looks the slide up as the client's, names it for the image request,
// renders ahead and fills its page; a failure in between is logged and answered empty.
TEST_F(WebSeamTest, OverlayLooksUpNamesAndRendersAhead)
{
    Host.Slides[3] = QStringLiteral("/photos/summer/beach.jpg");
    const auto sent = Request("/meta.html?q=3");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->Status, 200);
    EXPECT_TRUE(sent->Body.contains("summer<br>beach.jpg")) << sent->Body.toStdString();
    // The address passed to the lookup has ' html ' after the client address.
    EXPECT_EQ(Host.LookUps, QStringList{QStringLiteral("3 by 192.0.2.5 html ")});
    EXPECT_EQ(Host.Names.Get(QStringLiteral("3")), QStringLiteral("/photos/summer/beach.jpg"));
    EXPECT_EQ(Host.Ahead, QStringList{QStringLiteral("3 /photos/summer/beach.jpg")});

    Host.PagesFail = true;
    const auto failed = Request("/meta.html?q=4");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Status, 200);
    EXPECT_TRUE(failed->Body.isEmpty());
    // The error is logged with its message, and the reply is an empty 200.
    EXPECT_EQ(Host.Logged, QStringList{QStringLiteral("Error Handle Action: values unavailable")});

    const auto bad = Request("/meta.html?q=x");  // read before the guarded part
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->Status, 500);
}

// An image named by its overlay is rendered under the settings in force and taken
// once; without a name (or a second time) the fallback arrow is served.
TEST_F(WebSeamTest, ImageIsRenderedOnceThenTheArrow)
{
    Host.Names.Set(QStringLiteral("5"), Photo);
    Host.Settings.Resize = true;
    Host.Settings.ResizeHeight = QStringLiteral("600");
    Host.Render.Bytes = "rendered";
    // With both bytes and a Refusal set, the bytes are still served and the refusal text is
    // logged.
    Host.Render.Refusal = QStringLiteral("Not decoded, too big");

    const auto first = Request("/image.jpg?q=5");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ContentType, QStringLiteral("image/jpeg"));
    EXPECT_EQ(first->Body, QByteArray("rendered"));
    // Resize on, height 600 from the setting, no EXIF rotation and no shrink-only.
    EXPECT_EQ(Host.Rendered, QStringList{Photo + QStringLiteral(" 1 600 0")});
    EXPECT_EQ(Host.Logged, QStringList{QStringLiteral("Not decoded, too big")});

    const auto again = Request("/image.jpg?q=5");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ContentType, QStringLiteral("image/png"));
    EXPECT_EQ(again->Body, QByteArray("arrow"));
    EXPECT_EQ(Host.Rendered.size(), 1);
    // The fallback arrow counts as an image request too.
    EXPECT_EQ(Host.ImageRequests, 2);

    Host.Names.Set(QStringLiteral("6"), Photo);
    // A height that is not a number fails the request with 500 before the count is raised.
    Host.Settings.ResizeHeight = QStringLiteral("tall");
    const auto broken = Request("/image.jpg?q=6");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->Status, 500);
    EXPECT_EQ(Host.ImageRequests, 2);
}

TEST_F(WebSeamTest, AllowListDecidesWhoGetsPictures)
{
    Host.Settings.AllowListOn = true;
    Host.Settings.AllowList = {QStringLiteral("192.0.2.9")};
    const struct {
        const char* client;
        bool served;
    } cases[] = {{"192.0.2.5", false}, {"192.0.2.9", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        Host.Logged.clear();
        const int before = Host.ImageRequests;
        const auto sent = Request("/logo.jpg", c.client);
        ASSERT_TRUE(sent);
        EXPECT_EQ(Host.ImageRequests, before + (c.served ? 1 : 0));
        if (c.served) {
            EXPECT_EQ(sent->Body, QByteArray("logo"));
        } else {
            EXPECT_TRUE(sent->Body.contains("Is not allowded in settings"));
            EXPECT_EQ(Host.Logged, QStringList{QStringLiteral("192.0.2.5 request to /logo.jpg was rejected, not authorized")});
        }
    }
}

// The player page is its own route, filled from the settings like the other pages;
// every other path still gets the options menu.
TEST_F(WebSeamTest, KioskPageIsFilledFromTheSettings)
{
    // The route matches whatever the case, and every %NAME% mark in the page is filled: interval
    // 8, effect 2, total 9 and the q of 7.
    for (const char* target : {"/kiosk.html?q=7", "/KIOSK.HTML?q=7"}) {
        SCOPED_TRACE(target);
        const auto sent = Request(target);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->Status, 200);
        const QString page = QString::fromUtf8(sent->Body);
        EXPECT_TRUE(page.contains(QLatin1String("<title>Vistrel Kiosk</title>")));
        EXPECT_TRUE(page.contains(QLatin1String("settingOr(\"8\", 6)")));
        EXPECT_TRUE(page.contains(QLatin1String("settingOr(\"2\", 1)")));
        EXPECT_TRUE(page.contains(QLatin1String("parseInt(\"9\", 10)")));
        EXPECT_TRUE(page.contains(QLatin1String("parseInt(\"7\", 10)")));
        EXPECT_FALSE(page.contains(QRegularExpression(QStringLiteral("%[A-Z_]+%")))) << page.toStdString();
    }
    // The kiosk page looks up no slide.
    EXPECT_TRUE(Host.LookUps.isEmpty());
    // A near-miss path falls through to the options menu.
    const auto other = Request("/kiosk.htm");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->Body.contains("<title>Vistrel Options Menu</title>"));
}

// A screen height in the overlay's query renders ahead at that height and leaves the
// page as it is; in the image's query it renders the picture down to it.
TEST_F(WebSeamTest, ScreenHeightReachesTheRendering)
{
    Host.Slides[3] = Photo;
    const auto plain = Request("/meta.html?q=3");
    const auto fitted = Request("/meta.html?q=3&h=1080");
    const auto bad = Request("/meta.html?q=3&h=tall");
    ASSERT_TRUE(plain && fitted && bad);
    // The same page but for the time it was made.
    const auto timeless = [](const QByteArray& body) {
        return QString::fromUtf8(body).remove(QRegularExpression(QStringLiteral("<div id=\"top_left\">[^<]*</div>")));
    };
    EXPECT_TRUE(plain->Body.contains("<div id=\"top_left\">"));
    EXPECT_EQ(timeless(fitted->Body), timeless(plain->Body));
    EXPECT_EQ(timeless(bad->Body), timeless(plain->Body));
    const QString ahead = QStringLiteral("3 ") + Photo;
    // Only the valid h reaches the render ahead, as ' fit 1080'; 'tall' renders ahead as if no
    // height were given.
    EXPECT_EQ(Host.Ahead, (QStringList{ahead, ahead + QStringLiteral(" fit 1080"), ahead}));

    Host.Names.Set(QStringLiteral("3"), Photo);
    Host.Settings.ResizeHeight = QStringLiteral("600");
    Host.Render.Bytes = "rendered";
    const auto image = Request("/image.jpg?q=3&h=1080");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->Body, QByteArray("rendered"));
    // The asked 1080 replaces the setting's 600, resize is forced on and the render is
    // shrink-only.
    EXPECT_EQ(Host.Rendered, QStringList{Photo + QStringLiteral(" 1 1080 0 shrink")});

    // Refused as any picture request is, before anything is taken or rendered.
    Host.Names.Set(QStringLiteral("4"), Photo);
    // The list is switched on with no address added in this test, so the client is refused: entry
    // 4 stays, nothing more is rendered and the count stays at one.
    Host.Settings.AllowListOn = true;
    const auto refused = Request("/image.jpg?q=4&h=1080");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->Body.contains("Is not allowded in settings"));
    EXPECT_EQ(Host.Names.Get(QStringLiteral("4")), Photo);
    EXPECT_EQ(Host.Rendered.size(), 1);
    EXPECT_EQ(Host.ImageRequests, 1);
}
