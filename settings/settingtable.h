#pragma once

#include <QString>
#include <QStringList>

#include <cstddef>
#include <string_view>

// The settings the window holds, by kind; the model, the settings file, the console
// and the window all name them through these.
struct TSettingIds {
    enum TTextSetting { EditPort, edtInterval, edtEffectSec, edtResizeHeight, edtMyIP,
                        edtImagesPath, edtDBFileName, TextSettingCount };
    enum TFlagSetting { cbResize, cbLogFile, cbAllowdedIPs, cbExifRotate, FlagSettingCount };
    enum TLinesSetting { memoAllowdedIPs, memoExclude, LinesSettingCount };
};

enum class TSettingKind { Text, Flag, Lines };

struct TSettingDef {
    TSettingKind Kind;
    int Id;                // the setting within its kind
    std::string_view Name; // the control's name; with the kind's suffix, its key in Vistrel.ini
    std::string_view Default;  // the text; TRUE or FALSE; lines separated by "\n"
};

// Every setting once, in the order Vistrel.ini holds them. Adding a setting is a line
// here, its name in TSettingIds and its control in the window.
inline constexpr TSettingDef SettingTable[] = {
    {TSettingKind::Text, TSettingIds::edtImagesPath, "edtImagesPath", "{Images Base Directory}"},
    {TSettingKind::Flag, TSettingIds::cbAllowdedIPs, "cbAllowdedIPs", "FALSE"},
    {TSettingKind::Lines, TSettingIds::memoExclude, "memoExclude", ""},
    {TSettingKind::Lines, TSettingIds::memoAllowdedIPs, "memoAllowdedIPs", "127.0.0.1\nlocalhost\n192.168.1.100\n192.168.0.100"},
    {TSettingKind::Flag, TSettingIds::cbLogFile, "cbLogFile", "TRUE"},
    {TSettingKind::Text, TSettingIds::edtDBFileName, "edtDBFileName", "g:\\data\\images.FDB"},
    {TSettingKind::Text, TSettingIds::edtMyIP, "edtMyIP", "aaaa"},
    {TSettingKind::Text, TSettingIds::edtEffectSec, "edtEffectSec", "3"},
    {TSettingKind::Text, TSettingIds::edtResizeHeight, "edtResizeHeight", "900"},
    {TSettingKind::Flag, TSettingIds::cbResize, "cbResize", "FALSE"},
    {TSettingKind::Text, TSettingIds::edtInterval, "edtInterval", "6"},
    {TSettingKind::Text, TSettingIds::EditPort, "EditPort", "9900"},
    // Written after the settings the window always had, as the credentials are.
    {TSettingKind::Flag, TSettingIds::cbExifRotate, "cbExifRotate", "FALSE"},
};

// Each setting of a kind has exactly one line, and no name is used twice.
constexpr bool SettingTableCovers(TSettingKind kind, int count)
{
    int lines = 0;
    for (const auto& def : SettingTable) {
        if (def.Kind != kind)
            continue;
        ++lines;
        if (def.Id < 0 || def.Id >= count)
            return false;
        for (const auto& other : SettingTable) {
            if (&other != &def && ((other.Kind == kind && other.Id == def.Id) || other.Name == def.Name))
                return false;
        }
    }
    return lines == count;
}
static_assert(SettingTableCovers(TSettingKind::Text, TSettingIds::TextSettingCount));
static_assert(SettingTableCovers(TSettingKind::Flag, TSettingIds::FlagSettingCount));
static_assert(SettingTableCovers(TSettingKind::Lines, TSettingIds::LinesSettingCount));

constexpr const TSettingDef& SettingDef(TSettingKind kind, int id)
{
    for (const auto& def : SettingTable) {
        if (def.Kind == kind && def.Id == id)
            return def;
    }
    return SettingTable[0];  // unreachable: the table covers every setting
}

inline QString SettingName(const TSettingDef& def)
{
    return QString::fromLatin1(def.Name.data(), static_cast<qsizetype>(def.Name.size()));
}

inline QString SettingDefault(const TSettingDef& def)
{
    return QString::fromLatin1(def.Default.data(), static_cast<qsizetype>(def.Default.size()));
}

// The settings as the settings file reads and writes them, and the remote-method
// credentials kept beside them (the password as its salted hash).
class ISettingValues : public TSettingIds {
public:
    virtual ~ISettingValues() = default;
    virtual QString Text(TTextSetting setting) const = 0;
    virtual void SetText(TTextSetting setting, const QString& value) = 0;
    virtual bool Flag(TFlagSetting setting) const = 0;
    virtual void SetFlag(TFlagSetting setting, bool value) = 0;
    virtual QStringList Lines(TLinesSetting setting) const = 0;
    virtual void SetLines(TLinesSetting setting, const QStringList& value) = 0;
    virtual QString RemoteUser() const = 0;
    virtual void SetRemoteUser(const QString& value) = 0;
    virtual QString RemotePassword() const = 0;
    virtual void SetRemotePassword(const QString& value) = 0;
};
