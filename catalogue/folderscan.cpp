/*
 * Lists one folder with the POSIX directory calls and provides the name tests a scan applies to
 * the result. ListFolder sorts entries into files and folders, asking stat whenever the entry type
 * does not decide it. Names whose bytes change when decoded and re-encoded are set aside and
 * rendered by ShowNameBytes, which shows valid UTF-8 sequences as text and each other byte as an
 * escape. JoinPath, IsJpegName and IsExcluded are independent string checks.
 */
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
        // Permission errors give an empty listing instead of stopping the scan; any other error,
        // such as a missing folder, raises with the system's reason.
        if (error == EACCES || error == EPERM)
            return listing;
        throw Exception(QStringLiteral("Cannot list folder \"%1\". %2")
                            .arg(folder, QString::fromLocal8Bit(std::strerror(error))));
    }
    // Entries are passed to stat by full path, so the folder gets exactly one trailing slash
    // before the name is appended.
    const QByteArray prefix = path.endsWith('/') ? path : path + '/';
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        bool isFolder = entry->d_type == DT_DIR;
        // Links, and file systems that report no type, are resolved with stat, which follows
        // links; a dangling link or a failed stat counts as a file.
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat target {};
            isFolder = ::stat((prefix + entry->d_name).constData(), &target) == 0 && S_ISDIR(target.st_mode);
        }
        const QByteArray raw(entry->d_name);
        const QString name = QFile::decodeName(raw);
        // A name that does not survive decoding and re-encoding could not be reopened from its
        // QString, so it is reported instead of listed.
        if (QFile::encodeName(name) != raw) {
            listing.Unrepresentable << ShowNameBytes(raw);
            continue;
        }
        (isFolder ? listing.Folders : listing.Files) << name;
    }
    ::closedir(dir);
    return listing;
}

QString ShowNameBytes(const QByteArray& name)
{
    QString shown;
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.constData());
    const qsizetype n = name.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char lead = bytes[i];
        qsizetype length = 0;
        uint32_t code = 0, least = 0;
        if (lead < 0x80) {
            length = 1, code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, least = 0x10000;
        }
        // A lead byte of the form 10xxxxxx or 11111xxx leaves length 0 and is escaped, and so is a
        // sequence cut short by the end of the name.
        bool valid = length > 0 && i + length <= n;
        for (qsizetype k = 1; valid && k < length; ++k) {
            valid = (bytes[i + k] & 0xC0) == 0x80;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Overlong forms, values above U+10FFFF and surrogates are rejected. C3 A9 gives
        // (0x03<<6)|0x29 = 0xE9, which is at least 0x80, so it shows as é. C0 80 decodes to 0,
        // below 0x80, so it shows as \xC0 followed by \x80.
        valid = valid && code >= least && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (valid) {
            shown += QString::fromUtf8(name.constData() + i, length);
            i += length;
        } else {
            // Only the lead byte is escaped and scanning resumes at the next byte, so a valid
            // sequence after a bad byte still decodes.
            shown += QLatin1String("\\x") + QString::number(lead, 16).toUpper().rightJustified(2, QLatin1Char('0'));
            ++i;
        }
    }
    return shown;
}

QString JoinPath(const QString& folder, const QString& name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

bool IsJpegName(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A slash after the last dot means the dot belongs to a folder part, as in "a.b/c", so there
    // is no extension.
    if (dot < 0 || name.indexOf(QLatin1Char('/'), dot) >= 0)
        return false;
    return AsciiLower(name.mid(dot)) == QLatin1String(".jpg");
}

bool IsExcluded(const QString& folder, const QStringList& exclusions)
{
    const QString lowered = AsciiLower(folder);
    for (const QString& line : exclusions) {
        // A substring test: the line "tmp" also excludes "/Photos/TMP2", whose lower-cased path
        // contains it.
        if (!line.isEmpty() && lowered.contains(AsciiLower(line)))
            return true;
    }
    return false;
}
