#include "app/wholefile.h"

#include "app/exception.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString Reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

[[noreturn]] void Fail(const char* what, const QString& path, int error)
{
    throw Exception(QStringLiteral("Cannot %1 file \"%2\". %3").arg(QLatin1String(what), path, Reason(error)));
}

}  // namespace

// A write cut short counts as failed, where a buffered writer may report success.
bool WriteAll(int fd, const QByteArray& bytes, qsizetype* written)
{
    qsizetype done = 0;
    bool complete = true;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            complete = false;
            break;
        }
        done += n;
    }
    if (written)
        *written = done;
    return complete;
}

namespace {

void WriteInPlace(const QString& path, const QByteArray& target, const QByteArray& bytes)
{
    const int fd = ::open(target.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        Fail("create", path, errno);
    const bool done = WriteAll(fd, bytes) && ::ftruncate(fd, bytes.size()) == 0 && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!done)
        Fail("write", path, error);
}

}  // namespace

void WriteFileWhole(const QString& path, const QByteArray& bytes)
{
    static std::atomic<unsigned> serial{0};
    const QByteArray target = QFile::encodeName(path);
    struct stat old {};
    const bool existed = ::stat(target.constData(), &old) == 0;

    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash >= 0 ? target.left(slash + 1) : QByteArray();
    const QByteArray name = target.mid(slash + 1);
    QByteArray aside;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        aside = folder + '.' + name + ".tmp" + QByteArray::number(::getpid()) + '-' + QByteArray::number(serial++);
        // New files get the usual permissions (the process's umask applies).
        fd = ::open(aside.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int error = errno;
        // A folder we may not write holding a file we may: better in place than not at all.
        if (existed && (error == EACCES || error == EPERM || error == EROFS)) {
            WriteInPlace(path, target, bytes);
            return;
        }
        Fail("create", path, error);
    }
    if (existed)
        ::fchmod(fd, old.st_mode & 07777);
    int error = 0;
    if (!WriteAll(fd, bytes) || ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(aside.constData(), target.constData()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(aside.constData());
        Fail("write", path, error);
    }
    // The new name itself survives a power cut only once its folder is synced.
    const int dir = ::open(folder.isEmpty() ? "." : folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}
