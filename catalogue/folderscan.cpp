#include "catalogue/folderscan.h"

#include "app/exception.h"
#include "app/strutils.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

TFolderListing ListFolder(const QString& folder)
{
    TFolderListing listing;
    const QByteArray path = QFile::encodeName(folder);
    DIR* dir = ::opendir(path.constData());
    if (!dir) {
        const int error = errno;
        if (error == EACCES || error == EPERM)
            return listing;
        throw Exception(QStringLiteral("Cannot list folder \"%1\". %2")
                            .arg(folder, QString::fromLocal8Bit(std::strerror(error))));
    }
    const QByteArray prefix = path.endsWith('/') ? path : path + '/';
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat target {};
            isFolder = ::stat((prefix + entry->d_name).constData(), &target) == 0 && S_ISDIR(target.st_mode);
        }
        const QString name = QFile::decodeName(entry->d_name);
        (isFolder ? listing.Folders : listing.Files) << name;
    }
    ::closedir(dir);
    return listing;
}

QString JoinPath(const QString& folder, const QString& name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

bool IsJpegName(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || name.indexOf(QLatin1Char('/'), dot) >= 0)
        return false;
    return AsciiLower(name.mid(dot)) == QLatin1String(".jpg");
}

bool IsExcluded(const QString& folder, const QStringList& exclusions)
{
    const QString lowered = AsciiLower(folder);
    for (const QString& line : exclusions) {
        if (!line.isEmpty() && lowered.contains(AsciiLower(line)))
            return true;
    }
    return false;
}
