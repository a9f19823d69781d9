/*
 * Builds the program folder, always ending in a slash, and the executable path, either from the
 * running binary or from a folder the caller names.
 */
#include "app/apppaths.h"

#include <QDir>
#include <QFileInfo>

TAppPaths TAppPaths::FromExecutable()
{
    // The /proc link names the running binary itself, so the folder does not depend on the working
    // directory.
    const QFileInfo exe(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    return InFolder(exe.absolutePath(), exe.fileName());
}

TAppPaths TAppPaths::InFolder(const QString& folder, const QString& exeName)
{
    TAppPaths paths;
    paths.ProgramFolder = QDir(folder).absolutePath();
    if (!paths.ProgramFolder.endsWith(QLatin1Char('/')))
        paths.ProgramFolder += QLatin1Char('/');
    paths.ExePath = paths.ProgramFolder + exeName;
    return paths;
}
