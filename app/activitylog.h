#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>

// The buffered activity log: entries collect in memory and go to the file on every
// eleventh entry and at shutdown. Safe to use from any thread.
class TActivityLog {
public:
    explicit TActivityLog(QString filePath);

    // Buffers one entry and flushes when more than ten are waiting. Never raises;
    // a failure becomes an "Error: " entry of its own, and the first failure after a
    // good flush goes to the failure handler as well.
    void Add(const QString& line);
    // Set before the log is shared between threads; called outside the log's lock.
    void SetFailureHandler(std::function<void(const QString&)> handler) { FOnFailure = std::move(handler); }
    // Appends the buffer to the file and empties it; raises when the file cannot be
    // written, leaving the buffer as it was.
    void FlushLog();
    // Discards the buffer (start-up, after the slide order has loaded).
    void Reset();

    const QString& FilePath() const { return FFilePath; }
    int32_t Count() const;
    QString Buffered() const;

private:
    void FlushLocked();

    mutable std::mutex FMutex;
    bool FFailing = false;
    std::function<void(const QString&)> FOnFailure;
    int32_t FLogCount = 0;
    QString FLogLines;
    const QString FFilePath;
};
