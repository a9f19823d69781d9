/*
 * Checks the page templates and the helpers that fill them. Fixed values from Values() are put
 * into named template texts by FillTemplate, and the output is compared exactly, with CRLF line
 * ends built by CrLf. FolderHtml and FileDateText are tested on their own. For FileDateText,
 * SetModified sets each file's modification time, and the expected text is built from the system
 * locale, so the checks do not depend on which locale is set.
 */
#include "web/pagetemplates.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/time.h>

namespace {

// Fixed values let each expected page be written out literally; total is the slide count, and the
// 42 milliseconds of Now appear as .042 in the overlay's time stamp.
TTemplateValues Values(int32_t total = 120)
{
    TTemplateValues values;
    values.Port = QStringLiteral("9900");
    values.MyIP = QStringLiteral("192.0.2.7");
    values.Interval = QStringLiteral("6");
    values.EffectSec = QStringLiteral("5");
    values.ImagesPath = QStringLiteral("/photos");
    values.TotalImages = total;
    values.Now = QDateTime(QDate(2017, 5, 1), QTime(14, 3, 9, 42));
    return values;
}

// Every line ends in CRLF, the last one too, matching the line ends of the templates.
QString CrLf(std::initializer_list<const char*> lines)
{
    QString text;
    for (const char* line : lines)
        text += QString::fromUtf8(line) + QStringLiteral("\r\n");
    return text;
}

void SetModified(const QString& path, const QDateTime& when)
{
    const qint64 seconds = when.toSecsSinceEpoch();
    // utimes takes access time then modification time; both get the same whole second, so any
    // sub-second part of when is dropped.
    timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    // A failed assertion here only returns from this helper, so the calling test goes on with the
    // file's old time.
    ASSERT_EQ(::utimes(QFile::encodeName(path).constData(), times), 0);
}

}  // namespace

TEST(PageTemplates, OptionsPageIsExactlyTheMenu)
{
    const QString expected = CrLf({
        "    <!DOCTYPE html>", "<html>", "<head>", "<title>Vistrel Options Menu</title>", "</head>",
        "<style>", "body, html {", "    height: 100%;", "    margin: 0;", "}", "</style>", "</head>",
        "<body>", "<div style=\"margin: 20px 20px 20px 20px\">", "<h1>Vistrel Options Menu</h1><hr>",
        "<h2>", "    <p><a href=\"/index1.html\">Single Maximize Slide</a></p>",
        "    <p><a href=\"/index3.html\">Matrix 3x3 Slides presentation with zoom effects</a></p>",
        "</h2>", "</div>", "</body>", "</html>",
    });
    // The menu has no placeholders, so the stored text and the filled text are both exactly the
    // expected one.
    EXPECT_EQ(TemplateText(QStringLiteral("MemoOptions")), expected);
    EXPECT_EQ(FillTemplate(0, QString(), expected, Values()), expected);
}

TEST(PageTemplates, OverlayOfASlide)
{
    // Slide 7 of 120; the part of the path below ImagesPath becomes the folder lines of info_left.
    const QString overlay = FillTemplate(7, QStringLiteral("/photos/2015/img.jpg"),
                                         TemplateText(QStringLiteral("Memo2")), Values());
    EXPECT_EQ(overlay, CrLf({
        "    <div id=\"top_right\">7/120</div>",
        "    <div id=\"top_left\">2017-05-01 14:03:09.042</div>",
        "    <div id=\"info_left\"><br>2015<br>img.jpg</div>",
        "    <div id=\"info_right\"></div>",
    }));
}

TEST(PageTemplates, NeighbourSlideNumbers)
{
    const struct {
        int32_t q;
        const char* expected;
    } cases[] = {
        {0, "120 1"}, {1, "0 2"}, {120, "119 0"}, {121, "120 0"}, {-5, "120 -4"},
    };
    // At or below 0 the previous number is the total, and past the total the next number is 0.
    // Otherwise they are q minus one and q plus one, so 121 gives 120 and 0, and -5 gives 120 and
    // -4.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.q);
        EXPECT_EQ(FillTemplate(c.q, QString(), QStringLiteral("%INX_PREV% %INX_NEXT%"), Values()),
                  QLatin1String(c.expected));
    }
    // With no slides, q 3 still gets 0 as its next number.
    EXPECT_EQ(FillTemplate(3, QString(), QStringLiteral("%INX_NEXT%"), Values(0)), QStringLiteral("0"));
}

TEST(PageTemplates, PlaceholdersIgnoreCaseAndLaterStepsSeeEarlierValues)
{
    TTemplateValues values = Values();
    values.MyIP = QStringLiteral("%total%-%inx%");  // step 4: %TOTAL% (step 8) still to come
    // MyIP's value goes in after %INX% was already replaced, so its own %inx% stays as it is. The
    // %total% inside it is replaced at a later step, giving 120-%inx%.
    EXPECT_EQ(FillTemplate(3, QString(), QStringLiteral("%inx%|%Inx%|%INX%|%MyIp%|%port%"), values),
              QStringLiteral("3|3|3|120-%inx%|9900"));
    EXPECT_EQ(FillTemplate(3, QString(), QStringLiteral("%INTERVAL%*%EFFECTSEC%"), values),
              QStringLiteral("6*5"));
}

TEST(PageTemplates, MatrixPagesCarryTheirEffectTime)
{
    TTemplateValues values = Values();
    const QString fixed = FillTemplate(0, QString(), TemplateText(QStringLiteral("MemoBasePage2")), values);
    const QString configurable = FillTemplate(0, QString(), TemplateText(QStringLiteral("MemoBasePage3")), values);
    // MemoBasePage2 keeps its 3 second effect, while MemoBasePage3 takes EffectSec (5) instead and
    // has no 3s left.
    EXPECT_EQ(fixed.count(QStringLiteral("background-size 3s ease")), 3);
    EXPECT_EQ(configurable.count(QStringLiteral("background-size 5s ease")), 3);
    EXPECT_EQ(configurable.count(QStringLiteral("3s ease")), 0);
    for (const QString& page : {fixed, configurable}) {
        // No INX_NEXT placeholder is left unfilled in either page.
        EXPECT_FALSE(page.contains(QLatin1Char('%') + QStringLiteral("INX_NEXT")));
        EXPECT_TRUE(page.contains(QStringLiteral("\"'http://192.0.2.7:9900/meta.html?q=\"")));
        EXPECT_TRUE(page.startsWith(QStringLiteral("    <!DOCTYPE html>\r\n<html>\r\n<head>\r\n")));
        EXPECT_TRUE(page.contains(QStringLiteral(
            "<td width=\"33%\" height=\"33%\"><div id=\"outDiv9\" class=\"outDiv\"><div class=\"bg\" "
            "id=\"content9\" onclick=\"loadNextSlide(9);\" >&nbsp;</div></div></td>")));
    }
    const QString single = FillTemplate(4, QString(), TemplateText(QStringLiteral("MemoBasePage")), values);
    // In the single page the refresh line carries Interval (6) and q=5, the slide after 4.
    EXPECT_TRUE(single.contains(QStringLiteral(
        "<!-- meta http-equiv=\"refresh\" content=\"6;url=http://192.0.2.7:9900?q=5\"  -->")));
    EXPECT_TRUE(single.contains(QStringLiteral("<div id=\"top_right\">4/120</div>")));
}

TEST(FolderHtml, PutsEachLevelOnItsOwnLineAndEscapesNames)
{
    // Only the part of file past base's length is kept, and each slash in it becomes <br>. A base
    // with a trailing slash therefore loses the leading break, and a file no longer than base
    // gives empty text.
    const struct {
        const char* file;
        const char* base;
        const char* html;
    } cases[] = {
        {"/photos/2015/Trip/img1.jpg", "/photos", "<br>2015<br>Trip<br>img1.jpg"},
        {"/photos/2015/Trip/img1.jpg", "/photos/", "2015<br>Trip<br>img1.jpg"},
        {"/photos/<b>x.jpg", "/photos", "<br>&lt;b&gt;x.jpg"},
        {"/photos/a&b/\"q\".jpg", "/photos", "<br>a&amp;b<br>&quot;q&quot;.jpg"},
        {"/photos", "/photos", ""},
        {"/p", "/photos", ""},
        {"", "/photos", ""},
        // The base folder is cut by length only, without comparing.
        {"/images/x/y.jpg", "/photos", "<br>x<br>y.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(FolderHtml(QString::fromUtf8(c.file), QString::fromUtf8(c.base)), QString::fromUtf8(c.html));
    }
}

TEST(FileDateText, ShowsModificationTimeInTheSystemLocale)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a.jpg"));
    QFile(file).open(QIODevice::WriteOnly);
    const QDateTime afternoon(QDate(2015, 8, 12), QTime(16, 11, 5));
    SetModified(file, afternoon);
    const QLocale locale = QLocale::system();
    // The date comes in the short format, then a space, then the time in the long format, both
    // from the system locale.
    EXPECT_EQ(FileDateText(file), locale.toString(afternoon.date(), QLocale::ShortFormat) + QLatin1Char(' ')
                                      + locale.toString(afternoon, locale.timeFormat(QLocale::LongFormat)));

    const QDateTime midnight(QDate(2015, 8, 12), QTime(0, 0));
    SetModified(file, midnight);
    // At midnight the time part is left out.
    EXPECT_EQ(FileDateText(file), locale.toString(midnight.date(), QLocale::ShortFormat));

    const QString link = dir.filePath(QStringLiteral("link.jpg"));
    ASSERT_TRUE(QFile::link(file, link));
    // A symbolic link gets the time of the file it points to, not its own creation time.
    EXPECT_EQ(FileDateText(link), FileDateText(file));

    // An empty path, a missing file and a directory each give empty text.
    EXPECT_EQ(FileDateText(QString()), QString());
    EXPECT_EQ(FileDateText(dir.filePath(QStringLiteral("missing.jpg"))), QString());
    EXPECT_EQ(FileDateText(dir.path()), QString());
}
