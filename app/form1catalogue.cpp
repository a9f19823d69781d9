// The catalogue operations of the model and the start-up that follows the restore.
#include "app/form1.h"

#include "app/exception.h"
#include "app/localip.h"
#include "app/strutils.h"
#include "app/wholefile.h"
#include "app/regularfile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <optional>

namespace {

// UTF-16 to UTF-8 and back, as the catalogue stores names: an unpaired surrogate
// becomes U+FFFD.
QString ThroughUtf8(const QString& text)
{
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            result += c;
            result += text[++i];
        } else if (c.isSurrogate()) {
            result += QChar(QChar::ReplacementCharacter);
        } else {
            result += c;
        }
    }
    return result;
}

}  // namespace

void TForm1::AddImage(const QString& fileName)
{
    SetStatusText(0, QString::number(TotalImages) + QLatin1Char(' ') + fileName);
    // The only point where the window handles input during a scan.
    QCoreApplication::processEvents();
    const int32_t imageId = TotalImages;
    FCatalogue.Insert(imageId, ThroughUtf8(fileName));
    ++TotalImages;
}

namespace {

// The show plays the order round and round: slide L is slide 0 again, slide -1 the
// last one. No entry for an empty order.
std::optional<int32_t> SlideEntry(const TSlideOrder& order, int64_t slide)
{
    if (order.empty())
        return std::nullopt;
    const auto length = static_cast<int64_t>(order.size());
    const int64_t position = ((slide % length) + length) % length;
    return order[static_cast<std::size_t>(position)];
}

}  // namespace

QString TForm1::GetImageFileNameByInx(int32_t Inx, const QString& RemoteIP)
{
    QString result;
    try {
        if (const auto entry = SlideEntry(*Indexies(), Inx))
            result = FCatalogue.SelectFileName(*entry);
        const int32_t before = TotalRequests.fetch_add(1);
        SetStatusText(1, QString::number(before));
        Log(RemoteIP + QStringLiteral(" requested ") + result);
    } catch (const std::exception& e) {
        Log(RemoteIP + QStringLiteral(" Error running SQL, probably share resource error ")
            + ExceptionMessage(e));
    }
    return result;
}

QString TForm1::PeekImageFileName(int64_t Inx)
{
    try {
        if (const auto entry = SlideEntry(*Indexies(), Inx))
            return FCatalogue.SelectFileName(*entry);
    } catch (const std::exception&) {
        // Only a guess at what comes next; the real lookup reports its own failure.
    }
    return {};
}

void TForm1::CreateNewDatabase()
{
    const QString path = FPaths.ProgramFolder
        + Now().toString(QStringLiteral("yyyy-MM-dd hh-mm-ss-zzz")) + QStringLiteral(".sqlite3");
    // The new file is made whole before anything switches to it: a New DB that
    // cannot make it leaves the current catalogue in force and named.
    // A second New DB within the same millisecond opens the file the first one made.
    if (!QFileInfo::exists(path))
        WriteFileWhole(path, ReadRegularFile(TemplateFile()));
    TotalImages = 0;
    // No lookup runs while the file behind the connection changes.
    FCatalogue.Replace(path, [&] {
        SetText(edtDBFileName, path);
        SetStatusText(1, QStringLiteral("Created new database"));
        Log(QStringLiteral("Created new database  ") + path);
    });
    // A power cut from here on must not leave the catalogue unnamed.
    SaveSettings();
    JvFormStorage1AfterRestorePlacement();
}

void TForm1::Button3Click()
{
    CreateNewDatabase();
}

void TForm1::JvFormStorage1AfterRestorePlacement()
{
    const QFileInfo catalogue(Text(edtDBFileName));
    if (!catalogue.exists() || catalogue.isDir())
        CreateNewDatabase();

    FCatalogue.SetDatabase(Text(edtDBFileName));

    if (Text(edtMyIP) == QLatin1String("aaaa")) {
        const QString address = GetLocalIP();
        SetText(edtMyIP, address);
        QStringList allowed = Lines(memoAllowdedIPs);
        const bool listed = std::any_of(allowed.cbegin(), allowed.cend(), [&](const QString& line) {
            return line.compare(address, Qt::CaseInsensitive) == 0;
        });
        if (!listed) {
            allowed << address;
            SetLines(memoAllowdedIPs, allowed);
        }
    }

    const QString maximum = FCatalogue.MaxImageIdText();
    TotalImages = 0;
    try {
        TotalImages = StrToInt(maximum);
    } catch (const std::exception& e) {
        Log(QStringLiteral("Error JvFormStorage1AfterRestorePlacement ") + ExceptionMessage(e));
    }
    SetStatusText(0, QStringLiteral("# of Images: ") + QString::number(TotalImages));
    Log(QStringLiteral("Application Launched, Total Images: ") + QString::number(TotalImages));
}
