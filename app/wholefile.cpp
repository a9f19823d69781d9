/*
 * Replaces a file's contents through a rename, so a reader of the path sees either the old file or
 * the whole new one. WriteFileWhole writes a fresh sibling file, syncs it, renames it over the
 * target and syncs the folder. Only when the folder refuses a new file does WriteInPlace overwrite
 * the existing file instead. TFileDescriptor owns one descriptor, and WriteAll loops over short
 * writes.
 */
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
        // A short count just advances done and loops again; only an error other than EINTR stops
        // early.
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

int TFileDescriptor::Release()
{
    const int fd = FFd;
    FFd = -1;
    return fd;
}

int TFileDescriptor::Close()
{
    // Releases before closing, so the object is already empty even if close fails; an empty one
    // returns 0.
    return FFd >= 0 ? ::close(Release()) : 0;
}

namespace {

void WriteInPlace(const QString& path, const QByteArray& target, const QByteArray& bytes)
{
    TFileDescriptor file(::open(target.constData(), O_WRONLY | O_CLOEXEC));
    if (!file.Valid())
        Fail("create", path, errno);
    // The truncation follows the write, so shorter new contents leave no tail of the old ones.
    const bool done = WriteAll(file.Get(), bytes) && ::ftruncate(file.Get(), bytes.size()) == 0
        && ::fsync(file.Get()) == 0;
    if (!done)
        Fail("write", path, errno);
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
    TFileDescriptor file;
    for (int attempt = 0; attempt < 100 && !file.Valid(); ++attempt) {
        // A hidden sibling in the same folder, so the rename stays on one file system; the pid and
        // a process-wide counter keep concurrent writers apart.
        aside = folder + '.' + name + ".tmp" + QByteArray::number(::getpid()) + '-' + QByteArray::number(serial++);
        // New files get the usual permissions (the process's umask applies).
        file = TFileDescriptor(::open(aside.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        // Only a name clash earns another try; any other error ends the loop with errno intact.
        if (!file.Valid() && errno != EEXIST)
            break;
    }
    if (!file.Valid()) {
        const int error = errno;
        // A folder we may not write holding a file we may: better in place than not at all.
        if (existed && (error == EACCES || error == EPERM || error == EROFS)) {
            WriteInPlace(path, target, bytes);
            return;
        }
        Fail("create", path, error);
    }
    // Copies the old permission bits, so the replacement keeps the mode the target had.
    if (existed)
        ::fchmod(file.Get(), old.st_mode & 07777);
    int error = 0;
    if (!WriteAll(file.Get(), bytes) || ::fsync(file.Get()) != 0)
        error = errno;
    // Close can report a deferred write error, so it counts too, unless an earlier error is
    // already held.
    if (file.Close() != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(aside.constData(), target.constData()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(aside.constData());
        Fail("write", path, error);
    }
    // The new name itself survives a power cut only once its folder is synced.
    const TFileDescriptor dir(::open(folder.isEmpty() ? "." : folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid())
        ::fsync(dir.Get());
}
