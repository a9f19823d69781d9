#pragma once

#include <QString>

// Where the program's files live: everything ships and is written beside the
// executable, whatever the working directory.
struct TAppPaths {
    QString ProgramFolder;  // with a trailing "/"
    QString ExePath;

    static TAppPaths FromExecutable();
    // A program folder of the caller's choosing, with an executable name inside it.
    static TAppPaths InFolder(const QString& folder, const QString& exeName = QStringLiteral("vistrel"));

    QString LogFile() const { return ExePath + QStringLiteral(".log"); }
};
