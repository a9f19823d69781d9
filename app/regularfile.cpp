/*
 * Opens and reads a file only after fstat on the opened descriptor confirms it is regular.
 * OpenRegularFile returns that descriptor raw. ReadRegularFile hands it to a QFile to read whole,
 * and turns each failure into an exception naming the path.
 */
#include "app/regularfile.h"

#include "app/exception.h"
#include "app/wholefile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int OpenRegularFile(const QString& path)
{
    TFileDescriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.Valid())
        return -1;
    struct stat status {};
    const bool known = ::fstat(file.Get(), &status) == 0;
    if (!known || !S_ISREG(status.st_mode)) {
        // The error is saved before Close, which may change errno, then restored so the caller
        // sees EINVAL or the fstat error.
        const int error = known ? EINVAL : errno;
        file.Close();
        errno = error;
        return -1;
    }
    const int flags = ::fcntl(file.Get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK);
    return file.Release();
}

QByteArray ReadRegularFile(const QString& path)
{
    TFileDescriptor fd(OpenRegularFile(path));
    if (!fd.Valid()) {
        const QString reason = errno == EINVAL ? QStringLiteral("Not a regular file")
                                               : QString::fromLocal8Bit(std::strerror(errno));
        throw Exception(QStringLiteral("Cannot open file \"%1\". %2").arg(path, reason));
    }
    QFile file;
    if (!file.open(fd.Get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        throw Exception(QStringLiteral("Cannot open file \"%1\". %2").arg(path, file.errorString()));
    // Released so that the descriptor is closed once, by the QFile, and not again by fd.
    fd.Release();  // the file closes it from here on
    return file.readAll();
}
