#include "settings/settingsstore.h"

#include "app/exception.h"
#include "app/form1.h"
#include "app/strutils.h"
#include "app/wholefile.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>

namespace {

const QString Section = QStringLiteral("Form1");

// The stored settings in the order they are written and applied.
struct TStored {
    enum TKind { Text, Flag, Lines } Kind;
    int Setting;
};
const TStored StoredProps[] = {
    {TStored::Text, TForm1::edtImagesPath},   {TStored::Flag, TForm1::cbAllowdedIPs},
    {TStored::Lines, TForm1::memoExclude},    {TStored::Lines, TForm1::memoAllowdedIPs},
    {TStored::Flag, TForm1::cbLogFile},       {TStored::Text, TForm1::edtDBFileName},
    {TStored::Text, TForm1::edtMyIP},         {TStored::Text, TForm1::edtEffectSec},
    {TStored::Text, TForm1::edtResizeHeight}, {TStored::Flag, TForm1::cbResize},
    {TStored::Text, TForm1::edtInterval},     {TStored::Text, TForm1::EditPort},
};

// Remote-method credentials: our own keys; the password only as a salted hash.
const QString RemoteUserKey = QStringLiteral("RemoteUser_Text");
const QString RemotePasswordKey = QStringLiteral("RemotePassword_Hash");

QString LinesSection(TForm1::TLinesSetting setting)
{
    return Section + QLatin1Char('\\') + TForm1::SettingName(setting) + QStringLiteral("_Lines");
}

// TRUE/YES/Y and FALSE/NO/N, then a decimal integer (empty is 0); otherwise no value.
std::optional<bool> ReadFlag(const QString& text)
{
    const QString upper = text.toUpper();
    if (upper == QLatin1String("TRUE") || upper == QLatin1String("YES") || upper == QLatin1String("Y"))
        return true;
    if (upper == QLatin1String("FALSE") || upper == QLatin1String("NO") || upper == QLatin1String("N"))
        return false;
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
    const QStringList parts = text.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    for (int i = 0; i < 4 && i < parts.size(); ++i) {
        if (const auto number = TryStrToInt(parts[i]))
            values[static_cast<std::size_t>(i)] = *number;
    }
    return values;
}

QString Four(int a, int b, int c, int d)
{
    return QStringLiteral("%1,%2,%3,%4").arg(a).arg(b).arg(c).arg(d);
}

QString DesktopSuffix(const QSize& size)
{
    return QStringLiteral("(%1x%2)").arg(size.width()).arg(size.height());
}

}  // namespace

TSettingsStore::TSettingsStore(QString filePath, TForm1& form) : FFilePath(std::move(filePath)), FForm(form)
{
    Load();
}

TSettingsStore::~TSettingsStore()
{
    try {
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
        FReadTime = QFileInfo(FFilePath).lastModified();
    } else {
        FIni.Clear();
        FReadTime = QDateTime();
    }
}

void TSettingsStore::ReloadIfChanged()
{
    const QFileInfo info(FFilePath);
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
    FSaved = false;
    FRestored = false;
    try {
        const auto version = FIni.Value(Section, QStringLiteral("FormVersion"));
        const int32_t formVersion = version ? StrToInt(*version) : 0;
        FRestored = true;
        if (formVersion >= 0) {
            if (window)
                ApplyPlacement(*window);
            ApplySettings();
            FForm.JvFormStorage1AfterRestorePlacement();
        }
    } catch (const std::exception& e) {
        FForm.ReportError(ExceptionMessage(e));
    }
    FlushReporting();
}

void TSettingsStore::Save(IWindowPlacement* window, bool closing)
{
    try {
        ReloadIfChanged();
        FIni.SetValue(Section, QStringLiteral("FormVersion"), QStringLiteral("0"));
        if (FRestored) {
            if (window)
                WritePlacement(*window);
            WriteSettings();
        }
    } catch (const std::exception& e) {
        FForm.ReportError(ExceptionMessage(e));
    }
    FlushReporting();
    if (closing)
        FSaved = true;
}

void TSettingsStore::Flush()
{
    const QByteArray path = QFile::encodeName(FFilePath);
    struct stat status {};
    // A file without write permission is the read-only attribute: never written,
    // even by a process that could override it.
    if (::stat(path.constData(), &status) == 0 && !(status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
        return;
    WriteFileWhole(FFilePath, FIni.Serialize());
    FReadTime = QFileInfo(FFilePath).lastModified();
}

void TSettingsStore::FlushReporting()
{
    try {
        Flush();
    } catch (const std::exception& e) {
        FForm.ReportError(QStringLiteral("The settings were not saved. ") + ExceptionMessage(e));
    }
}

void TSettingsStore::ApplyPlacement(IWindowPlacement& window)
{
    const TPlacement current = window.Current();
    const QString suffix = DesktopSuffix(window.DesktopSize());
    auto keyed = [&](const QString& key) {
        auto value = FIni.Value(Section, key + suffix);
        return value ? value : FIni.Value(Section, key);
    };
    const auto minMax = keyed(QStringLiteral("MinMaxPos"));
    const auto normal = keyed(QStringLiteral("NormPos"));

    int pixelsPerInch = window.PixelsPerInch();
    if (const auto saved = FIni.Value(Section, QStringLiteral("PixelsPerInch")))
        pixelsPerInch = TryStrToInt(*saved).value_or(-1);

    std::optional<TPlacement> geometry;
    if ((minMax || normal) && pixelsPerInch == window.PixelsPerInch()) {
        TPlacement placement = current;
        const auto positions = ReadFour(minMax.value_or(QString()), {0, 0, 0, 0});
        placement.MinPosition = QPoint(positions[0], positions[1]);
        placement.MaxPosition = QPoint(positions[2], positions[3]);
        const auto rect = ReadFour(normal.value_or(QString()),
                                   {current.Left, current.Top, current.Right, current.Bottom});
        placement.Left = rect[0];
        placement.Top = rect[1];
        placement.Right = rect[2];
        placement.Bottom = rect[3];
        if (placement.Left < placement.Right && window.OnMonitor(QPoint(placement.Left, placement.Top))
            && window.OnMonitor(QPoint(placement.Right - 1, placement.Bottom - 1)))
            geometry = placement;
    }

    int showCmd = current.ShowCmd;
    if (const auto saved = FIni.Value(Section, QStringLiteral("ShowCmd")))
        showCmd = TryStrToInt(*saved).value_or(showCmd);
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
    FIni.SetValue(Section, QStringLiteral("ShowCmd"), QString::number(placement.ShowCmd));
    FIni.SetValue(Section, QStringLiteral("Flags"), QString::number(placement.Flags));
    FIni.SetValue(Section, QStringLiteral("PixelsPerInch"), QString::number(window.PixelsPerInch()));
    FIni.SetValue(Section, QStringLiteral("MinMaxPos") + suffix, positions);
    FIni.SetValue(Section, QStringLiteral("MinMaxPos"), positions);
    FIni.SetValue(Section, QStringLiteral("NormPos") + suffix, normal);
    FIni.SetValue(Section, QStringLiteral("NormPos"), normal);
}

void TSettingsStore::ApplySettings()
{
    for (const TStored& stored : StoredProps) {
        // One unreadable setting leaves its control as it is; the next is read.
        try {
            switch (stored.Kind) {
            case TStored::Text: {
                const auto setting = static_cast<TForm1::TTextSetting>(stored.Setting);
                if (const auto value = FIni.Value(Section, TForm1::SettingName(setting) + QStringLiteral("_Text")))
                    FForm.SetText(setting, *value);
                break;
            }
            case TStored::Flag: {
                const auto setting = static_cast<TForm1::TFlagSetting>(stored.Setting);
                if (const auto value = FIni.Value(Section, TForm1::SettingName(setting) + QStringLiteral("_Checked"))) {
                    if (const auto flag = ReadFlag(*value))
                        FForm.SetFlag(setting, *flag);
                }
                break;
            }
            case TStored::Lines: {
                const auto setting = static_cast<TForm1::TLinesSetting>(stored.Setting);
                const QString section = LinesSection(setting);
                if (!FIni.SectionExists(section))
                    break;
                QStringList lines;
                if (const auto count = FIni.Value(section, QStringLiteral("Count"))) {
                    const int32_t n = StrToInt(*count);
                    for (int32_t i = 0; i < n; ++i)
                        lines << FIni.Value(section, QStringLiteral("Item%1").arg(i)).value_or(QString());
                }
                FForm.SetLines(setting, lines);
                break;
            }
            }
        } catch (const std::exception&) {
        }
    }
    if (const auto user = FIni.Value(Section, RemoteUserKey))
        FForm.SetRemoteUser(*user);
    if (const auto password = FIni.Value(Section, RemotePasswordKey))
        FForm.SetRemotePassword(*password);
}

void TSettingsStore::WriteSettings()
{
    for (const TStored& stored : StoredProps) {
        switch (stored.Kind) {
        case TStored::Text: {
            const auto setting = static_cast<TForm1::TTextSetting>(stored.Setting);
            FIni.SetValue(Section, TForm1::SettingName(setting) + QStringLiteral("_Text"), FForm.Text(setting));
            break;
        }
        case TStored::Flag: {
            const auto setting = static_cast<TForm1::TFlagSetting>(stored.Setting);
            FIni.SetValue(Section, TForm1::SettingName(setting) + QStringLiteral("_Checked"),
                          FForm.Flag(setting) ? QStringLiteral("TRUE") : QStringLiteral("FALSE"));
            break;
        }
        case TStored::Lines: {
            const auto setting = static_cast<TForm1::TLinesSetting>(stored.Setting);
            const QString section = LinesSection(setting);
            const QStringList lines = FForm.Lines(setting);
            for (int i = 0; i < lines.size(); ++i)
                FIni.SetValue(section, QStringLiteral("Item%1").arg(i), lines[i]);
            FIni.SetValue(section, QStringLiteral("Count"), QString::number(lines.size()));
            // Items beyond the new count go.
            for (qsizetype i = lines.size(); FIni.Value(section, QStringLiteral("Item%1").arg(i)); ++i)
                FIni.RemoveKey(section, QStringLiteral("Item%1").arg(i));
            break;
        }
        }
    }
    FIni.SetValue(Section, RemoteUserKey, FForm.RemoteUser());
    FIni.SetValue(Section, RemotePasswordKey, FForm.RemotePassword());
}
