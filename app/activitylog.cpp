#include "app/activitylog.h"

#include "app/exception.h"
#include "app/strutils.h"

#include <QDateTime>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

QString Entry(const QString& text)
{
    return QStringLiteral("\r\n") + FormatTimeStamp(QDateTime::currentDateTime())
        + QLatin1Char(' ') + text;
}

QString SystemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Closes the descriptor however the append ends.
struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

}  // namespace

TActivityLog::TActivityLog(QString filePath) : FFilePath(std::move(filePath)) {}

void TActivityLog::Add(const QString& line)
{
    std::lock_guard lock(FMutex);
    try {
        ++FLogCount;
        FLogLines += Entry(line);
        if (FLogCount > 10)
            FlushLocked();
    } catch (const std::exception& e) {
        try {
            FLogLines += Entry(QStringLiteral("Error: ") + ExceptionMessage(e));
        } catch (...) {
        }
    } catch (...) {
    }
}

void TActivityLog::FlushLog()
{
    std::lock_guard lock(FMutex);
    FlushLocked();
}

void TActivityLog::FlushLocked()
{
    const QByteArray path = FFilePath.toLocal8Bit();
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw Exception(QStringLiteral("Cannot open file \"%1\". %2")
                            .arg(FFilePath, SystemReason(errno)));
    }
    FileCloser closer{fd};
    // Another process appending at the same moment must not interleave with us.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        throw Exception(QStringLiteral("Cannot open file \"%1\". %2")
                            .arg(FFilePath, SystemReason(errno)));
    }
    const QByteArray bytes = FLogLines.toUtf8();
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written,
                                  static_cast<size_t>(bytes.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Exception(QStringLiteral("Cannot write file \"%1\". %2")
                                .arg(FFilePath, SystemReason(errno)));
        }
        written += n;
    }
    FLogLines.clear();
    FLogCount = 0;
}

void TActivityLog::Reset()
{
    std::lock_guard lock(FMutex);
    FLogCount = 0;
    FLogLines.clear();
}

int32_t TActivityLog::Count() const
{
    std::lock_guard lock(FMutex);
    return FLogCount;
}

QString TActivityLog::Buffered() const
{
    std::lock_guard lock(FMutex);
    return FLogLines;
}
