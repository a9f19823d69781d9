#include "tests/support.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>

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
                    QStringLiteral("--window-size=800,600"),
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

// Overlay requests are answered by a recorder, so the test sees which slides the page
// scripts ask for; /broken.html proves that a script error would be seen.
struct TRecorder {
    std::mutex Mutex;
    QStringList Overlays;
};

TForm1::TWebModuleFactory RecordingFactory(std::shared_ptr<TRecorder> recorder)
{
    return [recorder] {
        auto module = std::make_unique<TWebModule1>();
        module->Actions.push_back({QStringLiteral("Overlay"), QStringLiteral("/meta.html"), false,
            [recorder](TWebModule1& m, TWebRequest& request, TWebResponse& response, bool&) {
                const int32_t q = m.ReadSlideIndex(request);
                std::lock_guard lock(recorder->Mutex);
                recorder->Overlays << QString::number(q);
                response.Content = QStringLiteral("<div id=\"top_right\">%1</div>").arg(q);
            }});
        module->Actions.push_back({QStringLiteral("Broken"), QStringLiteral("/broken.html"), false,
            [](TWebModule1&, TWebRequest&, TWebResponse& response, bool&) {
                response.Content = QStringLiteral("<html><body><script>notDefinedAnywhere();</script></body></html>");
            }});
        return module;
    };
}

class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty())
            << "chromium is missing: run scripts/setup.sh";
        Model.SetText(TForm1::edtMyIP, QStringLiteral("127.0.0.1"));
        Model.SetText(TForm1::EditPort, QString::number(Fixture.Port()));
        Model.SetText(TForm1::edtInterval, QStringLiteral("1"));
    }

    QString Url(const char* path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(Fixture.Port()).arg(QLatin1String(path));
    }

    std::shared_ptr<TRecorder> Recorder = std::make_shared<TRecorder>();
    TModelFixture Fixture{RecordingFactory(Recorder)};
    TForm1& Model = Fixture.Model();
};

}  // namespace

TEST_F(BrowserTest, ScriptErrorsAreNoticed)
{
    const TBrowserRun run = OpenInChromium(Url("/broken.html"), 500);
    ASSERT_TRUE(run.Finished);
    EXPECT_FALSE(ScriptErrors(run).isEmpty());
}

TEST_F(BrowserTest, PagesRenderWithoutScriptErrors)
{
    for (const char* path : {"/", "/index.html", "/index1.html"}) {
        SCOPED_TRACE(path);
        const TBrowserRun run = OpenInChromium(Url(path), 2000);
        ASSERT_TRUE(run.Finished);
        EXPECT_TRUE(run.Screenshot.startsWith("\x89PNG")) << run.Screenshot.size();
        EXPECT_EQ(ScriptErrors(run), QStringList());
    }
}

TEST_F(BrowserTest, MatrixPagesAskForOneSlideAfterAnother)
{
    for (const char* path : {"/index2.html?q=4", "/index3.html?q=4"}) {
        SCOPED_TRACE(path);
        {
            std::lock_guard lock(Recorder->Mutex);
            Recorder->Overlays.clear();
        }
        const TBrowserRun run = OpenInChromium(Url(path), 4500);
        ASSERT_TRUE(run.Finished);
        EXPECT_TRUE(run.Screenshot.startsWith("\x89PNG"));
        EXPECT_EQ(ScriptErrors(run), QStringList());
        std::lock_guard lock(Recorder->Mutex);
        ASSERT_GE(Recorder->Overlays.size(), 3) << Recorder->Overlays.join(QLatin1Char(',')).toStdString();
        EXPECT_EQ(Recorder->Overlays.mid(0, 3), (QStringList{"4", "5", "6"}));
    }
}
