#include "tests/jpegfixtures.h"
#include "tests/slideshow.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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
    QByteArray Dom;
};

// Headless Chromium loads one page and takes a screenshot; the page's timers run in
// virtual time. Host names resolve nowhere, so nothing leaves the loopback.
// With `dumpDom`, the page's document as it stands at the end instead of a screenshot.
TBrowserRun OpenInChromium(const QString& url, int virtualTimeMs, bool dumpDom = false)
{
    TBrowserRun run;
    QTemporaryDir profile;
    const QString shot = profile.filePath(QStringLiteral("shot.png"));
    QProcess chromium;
    chromium.setProcessChannelMode(dumpDom ? QProcess::SeparateChannels : QProcess::MergedChannels);
    chromium.start(QStringLiteral("chromium"),
                   {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                    QStringLiteral("--disable-quic"), QStringLiteral("--no-first-run"),
                    QStringLiteral("--disable-background-networking"), QStringLiteral("--disable-component-update"),
                    QStringLiteral("--disable-sync"), QStringLiteral("--user-data-dir=") + profile.filePath(QStringLiteral("data")),
                    QStringLiteral("--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"),
                    QStringLiteral("--enable-logging=stderr"), QStringLiteral("--v=0"),
                    QStringLiteral("--window-size=800,600"), QStringLiteral("--run-all-compositor-stages-before-draw"),
                    QStringLiteral("--virtual-time-budget=%1").arg(virtualTimeMs),
                    dumpDom ? QStringLiteral("--dump-dom") : QStringLiteral("--screenshot=") + shot, url});
    run.Finished = chromium.waitForFinished(90000);
    if (!run.Finished)
        chromium.kill();
    if (dumpDom)
        run.Dom = chromium.readAllStandardOutput();
    const QByteArray log = dumpDom ? chromium.readAllStandardError() : chromium.readAll();
    for (const QString& line : QString::fromUtf8(log).split(QLatin1Char('\n'))) {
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

// Plays the kiosk page in a frame as a viewer would use it, and writes what it saw as
// JSON into #result: each slide change (the slide, the virtual time, and how long
// before it the slide's image had been asked for), then the keys' effects. The
// frame's own clock measures both, so they compare.
const char* const KioskDriver = R"(<!DOCTYPE html>
<html><body style="margin:0">
<iframe id="k" src="/kiosk.html?q=3" style="border:0;width:800px;height:600px"></iframe>
<pre id="result">unfinished</pre>
<script>
// Changes are observed, not polled, and waits have no time limit: under virtual time a
// polling timer would push the clock on while a request is on its way.
var frame = document.getElementById("k");
var seen = { changes: [], checks: {} };
var phase = "play", last = null, waiters = [];
function doc() { return frame.contentDocument; }
function slide() {
    var corner = doc() && doc().getElementById("top_right");
    return corner ? parseInt(corner.textContent, 10) : null;
}
function lead(q, now) {
    var asked = null;
    frame.contentWindow.performance.getEntriesByType("resource").forEach(function (entry) {
        if (entry.name.indexOf("/image.jpg?q=" + q + "&h=") >= 0 && entry.startTime <= now)
            asked = entry.startTime;
    });
    return asked === null ? -1 : Math.round(now - asked);
}
function record() {
    var q = slide();
    if (q !== null && q !== last) {
        last = q;
        var now = frame.contentWindow.performance.now();
        seen.changes.push({ slide: q, phase: phase, at: Math.round(now), lead: lead(q, now) });
    }
    waiters = waiters.filter(function (waiter) { return !waiter(); });
}
frame.addEventListener("load", function () {
    new MutationObserver(record).observe(doc().body, { childList: true, subtree: true, characterData: true });
    record();
});
function until(condition) {
    return new Promise(function (done) {
        waiters.push(function () { if (!condition()) return false; done(); return true; });
        record();
    });
}
function pause(ms) { return new Promise(function (done) { setTimeout(done, ms); }); }
function key(name) {
    doc().dispatchEvent(new frame.contentWindow.KeyboardEvent("keydown", { key: name, bubbles: true }));
}
function note(name, value) { seen.checks[name] = value; }
function shown(id) { return frame.contentWindow.getComputedStyle(doc().getElementById(id)).display !== "none"; }
function changes() { return seen.changes.length; }
// Presses a key (twice for count 2) and waits for as many slide changes.
function press(name, count) {
    var before = changes();
    for (var i = 0; i < count; ++i)
        key(name);
    return until(function () { return changes() >= before + count; });
}
until(function () { return changes() >= 8; })
    .then(function () { phase = "paused"; key(" "); return pause(300); })
    .then(function () { note("pausedMark", shown("paused")); note("pausedAt", slide()); return pause(5000); })
    .then(function () { note("stillAfterPause", slide()); return press("ArrowRight", 1); })
    .then(function () { note("afterRight", slide()); return press("ArrowLeft", 1); })
    .then(function () { note("afterLeft", slide()); return press("PageDown", 1); })
    .then(function () { note("afterPageDown", slide()); return press("PageUp", 1); })
    .then(function () { note("afterPageUp", slide()); return press("ArrowRight", 2); })
    .then(function () { note("afterTwoRights", slide()); key("i"); return pause(300); })
    .then(function () { note("overlayAfterI", shown("overlay")); key("i"); return pause(300); })
    .then(function () { note("overlayAfterSecondI", shown("overlay")); key("f"); return pause(300); })
    .then(function () { phase = "resumed"; key("k"); return pause(300); })
    .then(function () {
        note("pausedMarkAfterK", shown("paused"));
        note("resumedAt", slide());
        return until(function () { return slide() !== seen.checks.resumedAt; });
    })
    .then(function () {
        note("afterResume", slide());
        var before = changes();
        doc().body.click();
        return until(function () { return changes() > before; });
    })
    .then(function () {
        note("afterClick", slide());
        document.getElementById("result").textContent = JSON.stringify(seen);
    });
</script>
</body></html>
)";

// Every real action, plus /broken.html to prove that a script error would be seen and
// /kioskdriver.html to play the kiosk page.
TForm1::TWebModuleFactory WithBrokenPage()
{
    return [](IWebHost& host) {
        auto module = std::make_unique<TWebModule1>(host);
        module->Actions.push_back({QStringLiteral("Broken"), QStringLiteral("/broken.html"), false,
            [](TWebModule1&, TWebRequest&, TWebResponse& response, bool&) {
                response.Content = QStringLiteral("<html><body><script>notDefinedAnywhere();</script></body></html>");
            }});
        module->Actions.push_back({QStringLiteral("KioskDriver"), QStringLiteral("/kioskdriver.html"), false,
            [](TWebModule1&, TWebRequest&, TWebResponse& response, bool&) {
                response.Content = QString::fromUtf8(KioskDriver);
            }});
        return module;
    };
}

// A screenshot as 24-bit pixels (the caller unloads it), or none.
FIBITMAP* ScreenshotPixels(const QByteArray& png)
{
    FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(png.constData())),
                                            static_cast<DWORD>(png.size()));
    FIBITMAP* loaded = FreeImage_LoadFromMemory(FIF_PNG, memory);
    FreeImage_CloseMemory(memory);
    if (!loaded)
        return nullptr;
    FIBITMAP* rgb = FreeImage_ConvertTo24Bits(loaded);
    FreeImage_Unload(loaded);
    return rgb;
}

// Share of the screenshot that is not plain white.
double InkShare(const QByteArray& png)
{
    FIBITMAP* rgb = ScreenshotPixels(png);
    if (!rgb)
        return 0;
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

// Share of the page's screenshot that is not white. The single-slide and matrix pages
// show white where a picture is while its successor loads (as they are meant to); a
// screenshot that falls into that moment is taken once more.
double ShownInk(const TBrowserRun& run, const QString& url, int virtualTimeMs, double expected)
{
    const double ink = InkShare(run.Screenshot);
    return ink > expected ? ink : InkShare(OpenInChromium(url, virtualTimeMs).Screenshot);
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
    const QString url = Url("/index1.html");
    const TBrowserRun run = OpenInChromium(url, 11000);
    ASSERT_TRUE(run.Finished);
    EXPECT_EQ(ScriptErrors(run), QStringList());
    const QStringList slides = LookedUp();
    EXPECT_GE(slides.size(), 3) << slides.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(slides.mid(0, 3), (QStringList{"0", "1", "2"}));
    EXPECT_GE(Model.TotalImageRequests, 3);
    EXPECT_GT(ShownInk(run, url, 11000, 0.3), 0.3);
}

TEST_F(BrowserTest, MatrixPagePutsImagesIntoItsCells)
{
    Model.SetText(TForm1::edtEffectSec, QStringLiteral("1"));
    const QString url = Url("/index3.html?q=1");
    const TBrowserRun run = OpenInChromium(url, 9000);
    ASSERT_TRUE(run.Finished);
    EXPECT_EQ(ScriptErrors(run), QStringList());
    const QStringList slides = LookedUp();
    EXPECT_GE(slides.size(), 3) << slides.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(slides.mid(0, 3), (QStringList{"1", "2", "3"}));
    EXPECT_GE(Model.TotalImageRequests, 3);
    EXPECT_GT(ShownInk(run, url, 9000, 0.05), 0.05);
}

// Started near the end of the order, the page plays on past the last slide: the show
// starts over with photos, not the fallback picture.
TEST_F(BrowserTest, SingleSlidePagePlaysPastTheLastSlide)
{
    const QString url = Url("/index1.html?q=4");
    const TBrowserRun run = OpenInChromium(url, 9000);
    ASSERT_TRUE(run.Finished);
    EXPECT_EQ(ScriptErrors(run), QStringList());
    const QStringList slides = LookedUp();
    // Slides 4 and 5, then 6 and 7, which are photos 0 and 1 again.
    EXPECT_TRUE(slides.contains(QStringLiteral("4")) && slides.contains(QStringLiteral("5"))) << slides.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(slides.contains(QStringLiteral("0")) && slides.contains(QStringLiteral("1"))) << slides.join(QLatin1Char(',')).toStdString();
    EXPECT_GE(Model.TotalImageRequests, 3);
    EXPECT_GT(ShownInk(run, url, 9000, 0.3), 0.3);
}

class KioskTest : public BrowserTest {
protected:
    void SetUp() override
    {
        BrowserTest::SetUp();
        Model.SetText(TForm1::edtEffectSec, QStringLiteral("1"));
        // Slide 2 cannot be decoded; slide 4 is a portrait photo.
        QFile broken(Photo(2));
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
        broken.write("\xFF\xD8 not a photo at all");
        broken.close();
        WriteJpeg(Photo(4), 120, 240, 24, [](int, int) { return 0x3080F0u; });
    }

    int LookUpsOf(int photo)
    {
        const QString log = Model.ActivityLog().Buffered() + Fixture.LogText();
        return log.count(QStringLiteral("127.0.0.1 html  requested ") + Photo(photo));
    }
};

// The slide after `slide` in the kiosk's round of six, past the broken one.
int NextShown(int slide)
{
    const int next = (slide + 1) % 6;
    return next == 2 ? 3 : next;
}

TEST_F(KioskTest, PlaysPhotosAheadOfTheirTurnLoopsSkipsTheBrokenOneAndTakesKeys)
{
    const TBrowserRun run = OpenInChromium(Url("/kioskdriver.html"), 60000, true);
    ASSERT_TRUE(run.Finished);
    EXPECT_EQ(ScriptErrors(run), QStringList());
    const QString dom = QString::fromUtf8(run.Dom);
    const qsizetype start = dom.indexOf(QLatin1String("<pre id=\"result\">"));
    ASSERT_GE(start, 0) << run.Dom.toStdString();
    const qsizetype end = dom.indexOf(QLatin1String("</pre>"), start);
    const QString json = dom.mid(start + 17, end - start - 17);
    const QJsonObject seen = QJsonDocument::fromJson(json.toUtf8()).object();
    ASSERT_FALSE(seen.isEmpty()) << json.toStdString();

    // Played in order from slide 3, round and past the end, never showing slide 2; each
    // photo after the first had its image asked for at least half an interval before.
    QList<int> played;
    for (const QJsonValue value : seen[QStringLiteral("changes")].toArray()) {
        const QJsonObject change = value.toObject();
        const int slide = change[QStringLiteral("slide")].toInt();
        EXPECT_NE(slide, 2);
        if (change[QStringLiteral("phase")].toString() != QLatin1String("play"))
            continue;
        if (!played.isEmpty()) {
            EXPECT_EQ(slide, NextShown(played.last())) << json.toStdString();
            EXPECT_GE(change[QStringLiteral("lead")].toInt(), 1000) << json.toStdString();
        }
        played << slide;
    }
    ASSERT_GE(played.size(), 8) << json.toStdString();
    EXPECT_EQ(played.first(), 3);
    EXPECT_GE(played.indexOf(0), 1);       // looped past slide 5
    EXPECT_GE(played.indexOf(3, 1), 1);    // a second round, past the broken slide
    EXPECT_GE(LookUpsOf(2), 1);            // which was asked for and skipped

    const QJsonObject checks = seen[QStringLiteral("checks")].toObject();
    const int paused = checks[QStringLiteral("pausedAt")].toInt(-1);
    ASSERT_GE(paused, 0) << json.toStdString();
    const struct {
        const char* check;
        int slide;
    } expected[] = {
        {"stillAfterPause", paused},
        {"afterRight", NextShown(paused)},
        {"afterLeft", paused},
        {"afterPageDown", NextShown(paused)},
        {"afterPageUp", paused},
        {"afterTwoRights", NextShown(NextShown(paused))},
        {"resumedAt", NextShown(NextShown(paused))},
        {"afterResume", NextShown(NextShown(NextShown(paused)))},
        {"afterClick", NextShown(NextShown(NextShown(NextShown(paused))))},
    };
    for (const auto& e : expected)
        EXPECT_EQ(checks[QLatin1String(e.check)].toInt(-1), e.slide) << e.check << " in " << json.toStdString();
    EXPECT_TRUE(checks[QStringLiteral("pausedMark")].toBool());
    EXPECT_FALSE(checks[QStringLiteral("pausedMarkAfterK")].toBool(true));
    EXPECT_FALSE(checks[QStringLiteral("overlayAfterI")].toBool(true));
    EXPECT_TRUE(checks[QStringLiteral("overlayAfterSecondI")].toBool());
}

// A portrait photo fills the height and is centred on black: no white anywhere.
TEST_F(KioskTest, PortraitPhotoStandsOnBlack)
{
    Model.SetText(TForm1::edtInterval, QStringLiteral("60"));
    const TBrowserRun run = OpenInChromium(Url("/kiosk.html?q=4"), 6000);
    ASSERT_TRUE(run.Finished);
    EXPECT_EQ(ScriptErrors(run), QStringList());
    FIBITMAP* shot = ScreenshotPixels(run.Screenshot);
    ASSERT_NE(shot, nullptr);
    // 800x600: the 1:2 photo is 300 wide in the middle, the sides are the page.
    EXPECT_EQ(PixelAt(shot, 100, 300), 0x000000u);
    EXPECT_EQ(PixelAt(shot, 700, 300), 0x000000u);
    const unsigned middle = PixelAt(shot, 400, 300);
    EXPECT_NEAR(int(middle >> 16), 0x30, 12);
    EXPECT_NEAR(int(middle & 0xFF), 0xF0, 12);
    FreeImage_Unload(shot);
    EXPECT_GT(InkShare(run.Screenshot), 0.99);  // nothing white but the overlay's letters
}

// With no photo that can be shown, the page says so and keeps trying.
TEST_F(KioskTest, SaysWhenThereIsNothingToShowAndTriesAgain)
{
    for (int i = 0; i < 6; ++i)
        QFile::resize(Photo(i), 10);

    const TBrowserRun run = OpenInChromium(Url("/kiosk.html"), 5000, true);
    ASSERT_TRUE(run.Finished);
    EXPECT_EQ(ScriptErrors(run), QStringList());
    EXPECT_TRUE(run.Dom.contains("<div id=\"message\">Nothing to show: no photo could be loaded. Trying again shortly.</div>"))
        << run.Dom.toStdString();
    EXPECT_GE(LookUpsOf(0), 2);  // a round, then another an interval later
}
