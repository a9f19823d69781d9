/*
 * Ties the settings file to the program's values and one window's placement, all under a single
 * section. Restore rereads the file if its modification time changed, then applies placement, each
 * entry of SettingTable and the remote-method credentials, and runs the after-restore hook. Save
 * writes the same things back into the in-memory file, but the values only once a Restore has read
 * the form version. Both finish with Flush, which writes the whole file unless it has no write
 * permission bits. Both also hand errors to the reporting callback instead of throwing.
 */
#include "settings/settingsstore.h"

#include "app/exception.h"
#include "app/strutils.h"
#include "app/wholefile.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>

namespace {

// Remote-method credentials: our own keys; the password only as a salted hash.
const QString RemoteUserKey = QStringLiteral("RemoteUser_Text");
const QString RemotePasswordKey = QStringLiteral("RemotePassword_Hash");

QString LinesSection(const QString& section, const TSettingDef& def)
{
    // Lines settings get a section of their own beneath the store's section; with section Main and
    // a setting name Items this gives "Main\Items_Lines".
    return section + QLatin1Char('\\') + SettingName(def) + QStringLiteral("_Lines");
}

// TRUE/YES/Y and FALSE/NO/N, then a decimal integer (empty is 0); otherwise no value.
std::optional<bool> ReadFlag(const QString& text)
{
    // Upper-casing makes the words case-insensitive, so "yes" and "Yes" both count.
    const QString upper = text.toUpper();
    if (upper == QLatin1String("TRUE") || upper == QLatin1String("YES") || upper == QLatin1String("Y"))
        return true;
    if (upper == QLatin1String("FALSE") || upper == QLatin1String("NO") || upper == QLatin1String("N"))
        return false;
    // Reached only after the words fail; any integer other than 0 is true, and text such as "on"
    // gives no value, so the control is left as it is.
    if (text.isEmpty())
        return false;
    if (const auto number = TryStrToInt(text))
        return *number != 0;
    return std::nullopt;
}

// Four numbers separated by commas or blanks; `fallback` where one is missing or bad.
std::array<int, 4> ReadFour(const QString& text, const std::array<int, 4>& fallback)
{
    std::array<int, 4> values = fallback;
    // Runs of commas and blanks form one separator, so "1,,2" gives two numbers. A bad piece keeps
    // its slot's fallback without shifting the rest: "1,x,3" changes only slots 0 and 2.
    const QStringList parts = text.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    for (int i = 0; i < 4 && i < parts.size(); ++i) {
        if (const auto number = TryStrToInt(parts[i]))
            values[static_cast<std::size_t>(i)] = *number;
    }
    return values;
}

QString Four(int a, int b, int c, int d)
{
    // Written with plain commas, which ReadFour reads back.
    return QStringLiteral("%1,%2,%3,%4").arg(a).arg(b).arg(c).arg(d);
}

QString DesktopSuffix(const QSize& size)
{
    // A 1920 by 1080 desktop gives "(1920x1080)", which is appended to the placement key names.
    return QStringLiteral("(%1x%2)").arg(size.width()).arg(size.height());
}

}  // namespace

TSettingsStore::TSettingsStore(QString filePath, QString section, ISettingValues& values, std::function<void()> afterRestore,
                               std::function<void(const QString&)> reportError)
    : FFilePath(std::move(filePath)), FSection(std::move(section)), FValues(values), FAfterRestore(std::move(afterRestore)),
      FReportError(std::move(reportError))
{
    // Loading here sets the read time that the first Restore or Save compares against.
    Load();
}

TSettingsStore::~TSettingsStore()
{
    try {
        // Writes whatever the last Save left in memory.
        Flush();
    } catch (const std::exception&) {
        // The model is going; every save before this one has been reported.
    }
}

void TSettingsStore::Load()
{
    QFile file(FFilePath);
    if (file.open(QIODevice::ReadOnly)) {
        FIni.Parse(file.readAll());
        // The read time is what ReloadIfChanged compares against; an unreadable file is treated as
        // empty, with an invalid time.
        FReadTime = QFileInfo(FFilePath).lastModified();
    } else {
        FIni.Clear();
        FReadTime = QDateTime();
    }
}

void TSettingsStore::ReloadIfChanged()
{
    const QFileInfo info(FFilePath);
    // A file deleted since it was read empties the settings in memory, so the next Flush writes
    // only what is set after that.
    if (!info.exists()) {
        FIni.Clear();
        FReadTime = QDateTime();
    } else if (info.lastModified() != FReadTime) {
        Load();
    }
}

void TSettingsStore::Restore(IWindowPlacement* window)
{
    ReloadIfChanged();
    // Both flags start false, so a Restore that fails before reading the version keeps the
    // following Save from writing values.
    FSaved = false;
    FRestored = false;
    try {
        const auto version = FIni.Value(FSection, QStringLiteral("FormVersion"));
        // A missing version counts as 0; if the conversion throws, FRestored stays false.
        const int32_t formVersion = version ? StrToInt(*version) : 0;
        FRestored = true;
        // A negative version skips applying but still marks the store restored, so the next Save
        // overwrites the section with the current values.
        if (formVersion >= 0) {
            if (window)
                ApplyPlacement(*window);
            ApplySettings();
            if (FAfterRestore)
                FAfterRestore();
        }
    } catch (const std::exception& e) {
        FReportError(ExceptionMessage(e));
    }
    // Restore flushes too, so a reload or clear reaches disk at once; write errors are reported,
    // not thrown.
    FlushReporting();
}

void TSettingsStore::Save(IWindowPlacement* window, bool closing)
{
    try {
        ReloadIfChanged();
        // The version is written first and on every Save, so the section exists even when nothing
        // else is written.
        FIni.SetValue(FSection, QStringLiteral("FormVersion"), QStringLiteral("0"));
        if (FRestored) {
            if (window)
                WritePlacement(*window);
            WriteSettings();
        }
    } catch (const std::exception& e) {
        FReportError(ExceptionMessage(e));
    }
    FlushReporting();
    if (closing)
        FSaved = true;
}

void TSettingsStore::Flush()
{
    // stat needs the path in the file system's own encoding.
    const QByteArray path = QFile::encodeName(FFilePath);
    struct stat status {};
    // A file without write permission is the read-only attribute: never written,
    // even by a process that could override it.
    if (::stat(path.constData(), &status) == 0 && !(status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
        return;
    // A missing file makes stat fail, so it is created here.
    WriteFileWhole(FFilePath, FIni.Serialize());
    // The time is taken after the write, so the store's own write is not taken for an outside
    // change on the next reload check.
    FReadTime = QFileInfo(FFilePath).lastModified();
}

void TSettingsStore::FlushReporting()
{
    try {
        Flush();
    } catch (const std::exception& e) {
        FReportError(QStringLiteral("The settings were not saved. ") + ExceptionMessage(e));
    }
}

void TSettingsStore::ApplyPlacement(IWindowPlacement& window)
{
    const TPlacement current = window.Current();
    const QString suffix = DesktopSuffix(window.DesktopSize());
    // The key for this desktop size wins; the plain key is the fallback that every Save also
    // writes.
    auto keyed = [&](const QString& key) {
        auto value = FIni.Value(FSection, key + suffix);
        return value ? value : FIni.Value(FSection, key);
    };
    const auto minMax = keyed(QStringLiteral("MinMaxPos"));
    const auto normal = keyed(QStringLiteral("NormPos"));

    int pixelsPerInch = window.PixelsPerInch();
    // A saved value that is not a number becomes -1, so the saved geometry is skipped unless the
    // window reports -1 itself.
    if (const auto saved = FIni.Value(FSection, QStringLiteral("PixelsPerInch")))
        pixelsPerInch = TryStrToInt(*saved).value_or(-1);

    std::optional<TPlacement> geometry;
    // Saved positions are used only when they were written at the window's current pixels per
    // inch.
    if ((minMax || normal) && pixelsPerInch == window.PixelsPerInch()) {
        TPlacement placement = current;
        const auto positions = ReadFour(minMax.value_or(QString()), {0, 0, 0, 0});
        placement.MinPosition = QPoint(positions[0], positions[1]);
        placement.MaxPosition = QPoint(positions[2], positions[3]);
        // A missing or bad normal position keeps the current rectangle; missing min and max
        // positions become 0.
        const auto rect = ReadFour(normal.value_or(QString()),
                                   {current.Left, current.Top, current.Right, current.Bottom});
        placement.Left = rect[0];
        placement.Top = rect[1];
        placement.Right = rect[2];
        placement.Bottom = rect[3];
        // The rectangle must have width, and both its top-left point and its last inner point must
        // lie on a monitor: 100,100,900,700 checks (100,100) and (899,699). Otherwise no geometry
        // is passed on.
        if (placement.Left < placement.Right && window.OnMonitor(QPoint(placement.Left, placement.Top))
            && window.OnMonitor(QPoint(placement.Right - 1, placement.Bottom - 1)))
            geometry = placement;
    }

    int showCmd = current.ShowCmd;
    if (const auto saved = FIni.Value(FSection, QStringLiteral("ShowCmd")))
        showCmd = TryStrToInt(*saved).value_or(showCmd);
    // Saved values 2, 6 and 7 become 2, 3 stays, and anything else, 0 included, becomes 1.
    switch (showCmd) {
    case 2: case 6: case 7: showCmd = 2; break;
    case 3: break;
    default: showCmd = 1;
    }
    window.Apply(geometry, showCmd);
}

void TSettingsStore::WritePlacement(IWindowPlacement& window)
{
    const TPlacement placement = window.Current();
    const QString suffix = DesktopSuffix(window.DesktopSize());
    const QString positions = Four(placement.MinPosition.x(), placement.MinPosition.y(),
                                   placement.MaxPosition.x(), placement.MaxPosition.y());
    const QString normal = Four(placement.Left, placement.Top, placement.Right, placement.Bottom);
    FIni.SetValue(FSection, QStringLiteral("ShowCmd"), QString::number(placement.ShowCmd));
    FIni.SetValue(FSection, QStringLiteral("Flags"), QString::number(placement.Flags));
    FIni.SetValue(FSection, QStringLiteral("PixelsPerInch"), QString::number(window.PixelsPerInch()));
    // Both the sized and the plain key are written, so a desktop size with no entry of its own
    // falls back to the latest placement.
    FIni.SetValue(FSection, QStringLiteral("MinMaxPos") + suffix, positions);
    FIni.SetValue(FSection, QStringLiteral("MinMaxPos"), positions);
    FIni.SetValue(FSection, QStringLiteral("NormPos") + suffix, normal);
    FIni.SetValue(FSection, QStringLiteral("NormPos"), normal);
}

void TSettingsStore::ApplySettings()
{
    for (const TSettingDef& def : SettingTable) {
        // One unreadable setting leaves its control as it is; the next is read.
        try {
            switch (def.Kind) {
            case TSettingKind::Text: {
                // A missing key leaves the control as it is.
                if (const auto value = FIni.Value(FSection, SettingName(def) + QStringLiteral("_Text")))
                    FValues.SetText(static_cast<TSettingIds::TTextSetting>(def.Id), *value);
                break;
            }
            case TSettingKind::Flag: {
                if (const auto value = FIni.Value(FSection, SettingName(def) + QStringLiteral("_Checked"))) {
                    if (const auto flag = ReadFlag(*value))
                        FValues.SetFlag(static_cast<TSettingIds::TFlagSetting>(def.Id), *flag);
                }
                break;
            }
            case TSettingKind::Lines: {
                const QString section = LinesSection(FSection, def);
                // Without the section the list is left untouched; with the section but no Count,
                // the list is set to empty.
                if (!FIni.SectionExists(section))
                    break;
                QStringList lines;
                if (const auto count = FIni.Value(section, QStringLiteral("Count"))) {
                    // Missing items read as empty strings; a Count of zero or less gives an empty
                    // list.
                    const int32_t n = StrToInt(*count);
                    for (int32_t i = 0; i < n; ++i)
                        lines << FIni.Value(section, QStringLiteral("Item%1").arg(i)).value_or(QString());
                }
                FValues.SetLines(static_cast<TSettingIds::TLinesSetting>(def.Id), lines);
                break;
            }
            }
        } catch (const std::exception&) {
        }
    }
    // The credentials are read after the table and outside the per-setting try, so a throw here
    // ends ApplySettings, skips the after-restore hook and is reported by Restore.
    if (const auto user = FIni.Value(FSection, RemoteUserKey))
        FValues.SetRemoteUser(*user);
    if (const auto password = FIni.Value(FSection, RemotePasswordKey))
        FValues.SetRemotePassword(*password);
}

void TSettingsStore::WriteSettings()
{
    for (const TSettingDef& def : SettingTable) {
        switch (def.Kind) {
        case TSettingKind::Text:
            FIni.SetValue(FSection, SettingName(def) + QStringLiteral("_Text"),
                          FValues.Text(static_cast<TSettingIds::TTextSetting>(def.Id)));
            break;
        case TSettingKind::Flag:
            FIni.SetValue(FSection, SettingName(def) + QStringLiteral("_Checked"),
                          FValues.Flag(static_cast<TSettingIds::TFlagSetting>(def.Id)) ? QStringLiteral("TRUE")
                                                                                       : QStringLiteral("FALSE"));
            break;
        case TSettingKind::Lines: {
            const QString section = LinesSection(FSection, def);
            const QStringList lines = FValues.Lines(static_cast<TSettingIds::TLinesSetting>(def.Id));
            // Items are written from Item0 upward, so three lines give Item0 to Item2 and a Count
            // of 3.
            for (int i = 0; i < lines.size(); ++i)
                FIni.SetValue(section, QStringLiteral("Item%1").arg(i), lines[i]);
            // In that example removal then starts at Item3 and stops at the first missing number,
            // so an item beyond a gap is kept.
            FIni.SetValue(section, QStringLiteral("Count"), QString::number(lines.size()));
            // Items beyond the new count go.
            for (qsizetype i = lines.size(); FIni.Value(section, QStringLiteral("Item%1").arg(i)); ++i)
                FIni.RemoveKey(section, QStringLiteral("Item%1").arg(i));
            break;
        }
        }
    }
    // Written on every Save, even when empty, so clearing the user in the program clears it in the
    // file.
    FIni.SetValue(FSection, RemoteUserKey, FValues.RemoteUser());
    FIni.SetValue(FSection, RemotePasswordKey, FValues.RemotePassword());
}
