#include "app/activitylog.h"

#include "app/exception.h"
#include "app/strutils.h"
#include "app/wholefile.h"

#include <QDateTime>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A line break inside a logged text (a file name may hold one) would forge an entry
// of its own: control characters are written as escapes.
QString EscapeControls(const QString& text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\n')
            result += QLatin1String("\\n");
        else if (u == u'\r')
            result += QLatin1String("\\r");
        else if (u == u'\t')
            result += QLatin1String("\\t");
        else if (u < 0x20 || u == 0x7F)
            result += QLatin1String("\\x") + QString::number(u, 16).toUpper().rightJustified(2, QLatin1Char('0'));
        else
            result += c;
    }
    return result;
}

QString Entry(const QString& text)
{
    return QStringLiteral("\r\n") + FormatTimeStamp(QDateTime::currentDateTime())
        + QLatin1Char(' ') + EscapeControls(text);
}

QString SystemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

TActivityLog::TActivityLog(QString filePath) : FFilePath(std::move(filePath)) {}

void TActivityLog::Add(const QString& line)
{
    QString failure;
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
                // Told once when writing starts to fail, not at every entry after.
                if (!FFailing)
                    failure = ExceptionMessage(e);
                FFailing = true;
            } catch (...) {
            }
        } catch (...) {
        }
    }
    if (!failure.isEmpty() && FOnFailure)
        FOnFailure(failure);
}

void TActivityLog::FlushLog()
{
    std::lock_guard lock(FMutex);
    FlushLocked();
}

void TActivityLog::FlushLocked()
{
    const QByteArray path = FFilePath.toLocal8Bit();
    const TFileDescriptor file(::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    const int fd = file.Get();
    if (fd < 0) {
        throw Exception(QStringLiteral("Cannot open file \"%1\". %2")
                            .arg(FFilePath, SystemReason(errno)));
    }
    // Another process appending at the same moment must not interleave with us.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        throw Exception(QStringLiteral("Cannot open file \"%1\". %2")
                            .arg(FFilePath, SystemReason(errno)));
    }
    struct stat before {};
    const bool sized = ::fstat(fd, &before) == 0;
    const QByteArray bytes = FLogLines.toUtf8();
    qsizetype written = 0;
    if (!WriteAll(fd, bytes, &written)) {
        const int error = errno;
        // A half-written flush is taken back, so that the next one does not write the
        // same entries twice; where that fails, what did land is not kept.
        if (written > 0 && !(sized && ::ftruncate(fd, before.st_size) == 0))
            FLogLines = QString::fromUtf8(bytes.mid(written));
        throw Exception(QStringLiteral("Cannot write file \"%1\". %2").arg(FFilePath, SystemReason(error)));
    }
    FLogLines.clear();
    FLogCount = 0;
    FFailing = false;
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
