/*
 * Builds the HTML pages served for slides. TemplateText reads each page template once from the Qt
 * resources, converts its lines to CR LF and caches it by name. FillTemplate then replaces the
 * placeholders in a copy of that text with the values for one request. FolderHtml and FileDateText
 * produce the folder and date pieces that FillTemplate inserts for one image file.
 */
#include "web/pagetemplates.h"

#include "app/exception.h"
#include "app/strutils.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStringList>

#include <map>
#include <mutex>

QString FillTemplate(int32_t q, const QString& fileName, const QString& templateText,
                     const TTemplateValues& values)
{
    // Built once because it fills %TOTAL% and is also the wrap-around value of %INX_PREV%.
    const QString total = QString::number(values.TotalImages);
    // Navigation wraps. With 5 images, index 0 gets 5 as previous and 1 as next, and index 5 gets
    // 4 and 0. An index above the total also gets "0" as next.
    const struct {
        const char* placeholder;
        QString value;
    } steps[] = {
        {"%INX%", QString::number(q)},
        {"%NOW%", FormatTimeStamp(values.Now)},
        {"%PORT%", values.Port},
        {"%MYIP%", values.MyIP},
        {"%INTERVAL%", values.Interval},
        {"%INX_PREV%", q > 0 ? QString::number(q - 1) : total},
        {"%INX_NEXT%", q < values.TotalImages ? QString::number(q + 1) : QStringLiteral("0")},
        {"%TOTAL%", total},
        {"%LEFT%", FolderHtml(fileName, values.ImagesPath)},
        {"%RIGHT%", FileDateText(fileName)},
        {"%EFFECTSEC%", values.EffectSec},
    };
    QString text = templateText;
    // %INX% cannot match inside %INX_PREV% or %INX_NEXT%, because the character after INX differs.
    for (const auto& step : steps)
        text = AsciiReplaceAllNoCase(text, QLatin1String(step.placeholder), step.value);
    return text;
}

QString FolderHtml(const QString& fileName, const QString& imagesPath)
{
    // A name no longer than the base path has nothing below it, so the result is empty.
    if (fileName.size() <= imagesPath.size())
        return {};
    // Only the length of imagesPath is used. With base "/pics" and file "/pics/a/b.jpg" the parts
    // are "", "a" and "b.jpg", giving "<br>a<br>b.jpg".
    const QStringList parts = fileName.mid(imagesPath.size()).split(QLatin1Char('/'));
    QStringList escaped;
    escaped.reserve(parts.size());
    for (const QString& part : parts)
        escaped << HtmlEscape(part);
    return escaped.join(QLatin1String("<br>"));
}

QString FileDateText(const QString& fileName)
{
    if (fileName.isEmpty())
        return {};
    const QFileInfo info(fileName);  // follows a symbolic link to its target
    if (!info.exists() || !info.isFile())
        return {};
    const QDateTime modified = info.lastModified();
    if (!modified.isValid())
        return {};
    const QLocale locale = QLocale::system();
    QString text = locale.toString(modified.date(), QLocale::ShortFormat);
    // QTime(0, 0) is 00:00:00.000, so a time only seconds or milliseconds past midnight is still
    // shown.
    if (modified.time() != QTime(0, 0))
        text += QLatin1Char(' ') + locale.toString(modified, locale.timeFormat(QLocale::LongFormat));
    return text;
}

const QString& TemplateText(const QString& name)
{
    static std::mutex mutex;
    static std::map<QString, QString> cache;  // node-based: references stay valid
    // One lock covers the lookup, the resource read and the insert, so concurrent first requests
    // for a name read it only once.
    std::lock_guard lock(mutex);
    auto it = cache.find(name);
    if (it != cache.end())
        return it->second;

    // The matrix page with the fixed effect is the other matrix page with its effect
    // time set to 3 s.
    const bool fixedEffect = name == QLatin1String("MemoBasePage2");
    const QString source = fixedEffect ? QStringLiteral("MemoBasePage3") : name;
    QFile file(QStringLiteral(":/templates/%1.html").arg(source));
    // A failed open raises and caches nothing, so the next call tries again.
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Page template %1 is missing").arg(name));
    QString text = QString::fromUtf8(file.readAll());
    if (fixedEffect)
        text.replace(QLatin1String("%EFFECTSEC%"), QLatin1String("3"));
    // "a\r\nb\n" becomes "a\nb\n", then "a\nb", then "a\r\nb\r\n". A template without a final
    // newline still ends with exactly one CR LF.
    text.remove(QLatin1Char('\r'));
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    text = text.split(QLatin1Char('\n')).join(QLatin1String("\r\n")) + QLatin1String("\r\n");
    return cache.emplace(name, std::move(text)).first->second;
}
