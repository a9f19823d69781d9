#include "tests/jpegfixtures.h"
#include "tests/slideshow.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <FreeImage.h>

namespace {

struct TBrowserRun {
    bool Finished = false;
    QStringList ConsoleLines;
    QByteArray Screenshot;
};

// Headless Chromium loads one page and takes a screenshot; the page's timers run in
// virtual time. Host names resolve nowhere, so nothing leaves the loopback.
TBrowserRun OpenInChromium(const QString& url, int virtualTimeMs)
{
    TBrowserRun run;
    QTemporaryDir profile;
    const QString shot = profile.filePath(QStringLiteral("shot.png"));
    QProcess chromium;
    chromium.setProcessChannelMode(QProcess::MergedChannels);
    chromium.start(QStringLiteral("chromium"),
                   {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                    QStringLiteral("--disable-quic"), QStringLiteral("--no-first-run"),
                    QStringLiteral("--disable-background-networking"), QStringLiteral("--disable-component-update"),
                    QStringLiteral("--disable-sync"), QStringLiteral("--user-data-dir=") + profile.filePath(QStringLiteral("data")),
                    QStringLiteral("--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"),
                    QStringLiteral("--enable-logging=stderr"), QStringLiteral("--v=0"),
                    QStringLiteral("--window-size=800,600"), QStringLiteral("--run-all-compositor-stages-before-draw"),
                    QStringLiteral("--virtual-time-budget=%1").arg(virtualTimeMs),
                    QStringLiteral("--screenshot=") + shot, url});
    run.Finished = chromium.waitForFinished(90000);
    if (!run.Finished)
        chromium.kill();
    for (const QString& line : QString::fromUtf8(chromium.readAll()).split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String(":CONSOLE")))
            run.ConsoleLines << line;
    }
    QFile file(shot);
    if (file.open(QIODevice::ReadOnly))
        run.Screenshot = file.readAll();
    return run;
}

QStringList ScriptErrors(const TBrowserRun& run)
{
    QStringList errors;
    for (const QString& line : run.ConsoleLines) {
        if (line.contains(QLatin1String("Uncaught")) || line.contains(QLatin1String("Error")))
            errors << line;
    }
    return errors;
}

// Every real action, plus /broken.html to prove that a script error would be seen.
TForm1::TWebModuleFactory WithBrokenPage()
{
    return [](IWebHost& host) {
        auto module = std::make_unique<TWebModule1>(host);
        module->Actions.push_back({QStringLiteral("Broken"), QStringLiteral("/broken.html"), false,
            [](TWebModule1&, TWebRequest&, TWebResponse& response, bool&) {
                response.Content = QStringLiteral("<html><body><script>notDefinedAnywhere();</script></body></html>");
            }});
        return module;
    };
}

// Share of the screenshot that is not plain white.
double InkShare(const QByteArray& png)
{
    FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(png.constData())),
                                            static_cast<DWORD>(png.size()));
    FIBITMAP* loaded = FreeImage_LoadFromMemory(FIF_PNG, memory);
    FreeImage_CloseMemory(memory);
    if (!loaded)
        return 0;
    FIBITMAP* rgb = FreeImage_ConvertTo24Bits(loaded);
    FreeImage_Unload(loaded);
    const int width = static_cast<int>(FreeImage_GetWidth(rgb)), height = static_cast<int>(FreeImage_GetHeight(rgb));
    int64_t inked = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (PixelAt(rgb, x, y) != 0xFFFFFFu)
                ++inked;
        }
    }
    FreeImage_Unload(rgb);
    return width && height ? static_cast<double>(inked) / (static_cast<double>(width) * height) : 0;
}

class BrowserTest : public ::testing::Test, protected TSlideshow {
protected:
    BrowserTest() : TSlideshow(WithBrokenPage()) {}

    void SetUp() override
    {
        ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty())
            << "chromium is missing: run scripts/setup.sh";
        Model.SetText(TForm1::EditPort, QString::number(Fixture.Port()));
        // Two seconds of virtual time a slide leave room for a frame to paint each one.
        Model.SetText(TForm1::edtInterval, QStringLiteral("2"));
        Model.ActivityLog().Reset();
    }

    QString Url(const char* path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(Fixture.Port()).arg(QLatin1String(path));
    }

    // The slides whose file names the overlay lookups handed out, in order.
    QStringList LookedUp()
    {
        QStringList slides;
        const QString log = Model.ActivityLog().Buffered() + Fixture.LogText();
        for (int i = 0; i < 6; ++i) {
            if (log.contains(QStringLiteral("127.0.0.1 html  requested ") + Photo(i)))
                slides << QString::number(i);
        }
        return slides;
    }
};

}  // namespace

TEST_F(BrowserTest, ScriptErrorsAreNoticed)
{
    const TBrowserRun run = OpenInChromium(Url("/broken.html"), 500);
    ASSERT_TRUE(run.Finished);
    EXPECT_FALSE(ScriptErrors(run).isEmpty());
}

TEST_F(BrowserTest, OptionsPageRendersWithoutScriptErrors)
{
    const TBrowserRun run = OpenInChromium(Url("/"), 1000);
    ASSERT_TRUE(run.Finished);
    EXPECT_TRUE(run.Screenshot.startsWith("\x89PNG")) << run.Screenshot.size();
    EXPECT_EQ(ScriptErrors(run), QStringList());
}

TEST_F(BrowserTest, SingleSlidePagePlaysSlideAfterSlide)
{
    const TBrowserRun run = OpenInChromium(Url("/index1.html"), 11000);
    ASSERT_TRUE(run.Finished);
    EXPECT_EQ(ScriptErrors(run), QStringList());
    const QStringList slides = LookedUp();
    EXPECT_GE(slides.size(), 3) << slides.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(slides.mid(0, 3), (QStringList{"0", "1", "2"}));
    EXPECT_GE(Model.TotalImageRequests, 3);
    EXPECT_GT(InkShare(run.Screenshot), 0.3);
}

TEST_F(BrowserTest, MatrixPagePutsImagesIntoItsCells)
{
    Model.SetText(TForm1::edtEffectSec, QStringLiteral("1"));
    const TBrowserRun run = OpenInChromium(Url("/index3.html?q=1"), 9000);
    ASSERT_TRUE(run.Finished);
    EXPECT_EQ(ScriptErrors(run), QStringList());
    const QStringList slides = LookedUp();
    EXPECT_GE(slides.size(), 3) << slides.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(slides.mid(0, 3), (QStringList{"1", "2", "3"}));
    EXPECT_GE(Model.TotalImageRequests, 3);
    EXPECT_GT(InkShare(run.Screenshot), 0.05);
}

// Started near the end of the order, the page plays on past the last slide: the show
// starts over with photos, not the fallback picture.
TEST_F(BrowserTest, SingleSlidePagePlaysPastTheLastSlide)
{
    const TBrowserRun run = OpenInChromium(Url("/index1.html?q=4"), 9000);
    ASSERT_TRUE(run.Finished);
    EXPECT_EQ(ScriptErrors(run), QStringList());
    const QStringList slides = LookedUp();
    // Slides 4 and 5, then 6 and 7, which are photos 0 and 1 again.
    EXPECT_TRUE(slides.contains(QStringLiteral("4")) && slides.contains(QStringLiteral("5"))) << slides.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(slides.contains(QStringLiteral("0")) && slides.contains(QStringLiteral("1"))) << slides.join(QLatin1Char(',')).toStdString();
    EXPECT_GE(Model.TotalImageRequests, 3);
    EXPECT_GT(InkShare(run.Screenshot), 0.3);
}
