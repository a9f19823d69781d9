#include "app/exception.h"
#include "web/webmodule.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace {

// The program as the web actions see it, with nothing behind it but what a test sets.
class TFakeHost : public IWebHost {
public:
    explicit TFakeHost(const QString& folder) : Folder(folder + QLatin1Char('/')) {}

    TTemplateValues PageValues() const override
    {
        if (PagesFail)
            throw Exception(QStringLiteral("values unavailable"));
        TTemplateValues values;
        values.ImagesPath = QStringLiteral("/photos");
        values.TotalImages = 9;
        return values;
    }
    QString GetImageFileNameByInx(int32_t Inx, const QString& RemoteIP) override
    {
        LookUps << QStringLiteral("%1 by %2").arg(Inx).arg(RemoteIP);
        return Slides.value(Inx);
    }
    void RenderAhead(int32_t q, const QString& fileName) override { Ahead << QStringLiteral("%1 %2").arg(q).arg(fileName); }
    TRendered RenderSlide(const QString& fileName, bool resize, int32_t height, bool exifRotate) override
    {
        Rendered << QStringLiteral("%1 %2 %3 %4").arg(fileName).arg(resize).arg(height).arg(exifRotate);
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
        for (const char* name : {"2leftarrow.png", "logo.jpg"}) {
            QFile file(Dir.filePath(QLatin1String(name)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(name[0] == '2' ? "arrow" : "logo");
        }
        QDir().mkpath(Dir.filePath(QStringLiteral("photos/summer")));
        QFile photo(Photo);
        ASSERT_TRUE(photo.open(QIODevice::WriteOnly));
        photo.write("jpeg");
    }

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
    EXPECT_EQ(Host.LookUps, QStringList{QStringLiteral("3 by 192.0.2.5 html ")});
    EXPECT_EQ(Host.Names.Get(QStringLiteral("3")), QStringLiteral("/photos/summer/beach.jpg"));
    EXPECT_EQ(Host.Ahead, QStringList{QStringLiteral("3 /photos/summer/beach.jpg")});

    Host.PagesFail = true;
    const auto failed = Request("/meta.html?q=4");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Status, 200);
    EXPECT_TRUE(failed->Body.isEmpty());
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
    Host.Render.Refusal = QStringLiteral("Not decoded, too big");

    const auto first = Request("/image.jpg?q=5");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ContentType, QStringLiteral("image/jpeg"));
    EXPECT_EQ(first->Body, QByteArray("rendered"));
    EXPECT_EQ(Host.Rendered, QStringList{Photo + QStringLiteral(" 1 600 0")});
    EXPECT_EQ(Host.Logged, QStringList{QStringLiteral("Not decoded, too big")});

    const auto again = Request("/image.jpg?q=5");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ContentType, QStringLiteral("image/png"));
    EXPECT_EQ(again->Body, QByteArray("arrow"));
    EXPECT_EQ(Host.Rendered.size(), 1);
    EXPECT_EQ(Host.ImageRequests, 2);

    Host.Names.Set(QStringLiteral("6"), Photo);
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
