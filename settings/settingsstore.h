#pragma once

#include "settings/inifile.h"
#include "settings/settingtable.h"
#include "settings/windowplacement.h"

#include <QDateTime>
#include <QString>

#include <functional>

// Vistrel.ini: read into memory while the model is built, applied at the window's
// first showing (then the after-restore handler runs), written back when the close is
// accepted. The format is the one operators have always edited by hand.
class TSettingsStore {
public:
    // Everything is kept in `section` (the window's name). `afterRestore` runs once the
    // saved settings are applied; `reportError` tells the operator of a failure.
    TSettingsStore(QString filePath, QString section, ISettingValues& values, std::function<void()> afterRestore,
                   std::function<void(const QString&)> reportError);
    ~TSettingsStore();

    // Reads the whole file into memory; a missing file gives an empty copy.
    void Load();
    // Applies placement and settings, runs the after-restore handler, flushes.
    // Failures go to the operator; the flush always runs.
    void Restore(IWindowPlacement* window);
    // Writes FormVersion and, after a restore that passed its version check, the
    // placement and the settings; then flushes. Failures go to the operator. A save
    // that is not the closing one (the catalogue changed, a scan ended) leaves Saved()
    // as it was.
    void Save(IWindowPlacement* window, bool closing = true);
    // Writes the copy to the file whole, unless the file is read-only; raises when the
    // file cannot be written, which leaves it as it was.
    void Flush();

    bool Saved() const { return FSaved; }
    const QString& FilePath() const { return FFilePath; }
    const TIniFile& Ini() const { return FIni; }

private:
    void ReloadIfChanged();
    void FlushReporting();
    void ApplyPlacement(IWindowPlacement& window);
    void WritePlacement(IWindowPlacement& window);
    void ApplySettings();
    void WriteSettings();

    const QString FFilePath;
    const QString FSection;
    ISettingValues& FValues;
    std::function<void()> FAfterRestore;
    std::function<void(const QString&)> FReportError;
    TIniFile FIni;
    QDateTime FReadTime;
    bool FSaved = false;
    bool FRestored = false;  // a restore ran and passed its version check
};
