#pragma once

#include "remote/servermethods.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

// One caller's session: who it is, whether it passed authentication, when it was last
// used, and its own method object.
struct TDSSession {
    QString Id;
    QString UserName;
    bool Authenticated = false;
    int64_t LastActivityMs = 0;
    int64_t DurationMs = 0;
    std::shared_ptr<TServerMethods1> Methods;
};

// The process-wide table of live sessions. Identifiers are three random numbers of
// 0..999999 from a cryptographically strong source, unique among live sessions.
// Safe to use from any thread.
class TDSSessionManager {
public:
    using TClock = std::function<int64_t()>;  // milliseconds, monotonic

    explicit TDSSessionManager(TClock clock = {});

    // The session is whole before another thread can find it.
    std::shared_ptr<TDSSession> CreateSession(const QString& userName, int64_t durationMs, bool authenticated);
    // The live session with this identifier, marked active; none when it was never
    // issued, has idled past its duration, or was ended.
    std::shared_ptr<TDSSession> Activate(const QString& id);
    void TerminateAllSessions();
    int64_t RemainingMs(const TDSSession& session) const;
    int Count() const;

    void SetClock(TClock clock);
    int64_t Now() const;

private:
    void DropExpired(int64_t now);

    mutable std::mutex FMutex;
    std::map<QString, std::shared_ptr<TDSSession>> FSessions;
    TClock FClock;
};
