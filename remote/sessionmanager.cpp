/*
 * Keeps the table of live sessions behind one mutex, which creating, activating, counting and
 * ending sessions all take. Expiry is lazy: creating and activating first drop every session idle
 * longer than its own duration. Identifiers come from OpenSSL's random bytes and are redrawn until
 * no live session holds them. Time comes from the injected clock when one is set, otherwise from
 * the steady clock in milliseconds.
 */
#include "remote/sessionmanager.h"

#include "app/exception.h"

#include <openssl/rand.h>

#include <chrono>

namespace {

// bound must be above zero for the modulus. limit is the largest multiple of bound not above
// UINT32_MAX; for bound 1000000 that is 4294000000, so raw values from there up are drawn again.
uint32_t StrongRandomBelow(uint32_t bound)
{
    // Rejection sampling keeps the numbers uniform.
    const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
    while (true) {
        uint32_t value = 0;
        // A failed read throws; no weaker source is used instead.
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
            throw Exception(QStringLiteral("No random bytes for a session identifier"));
        if (value < limit)
            return value % bound;
    }
}

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TDSSessionManager::TDSSessionManager(TClock clock) : FClock(std::move(clock)) {}

void TDSSessionManager::SetClock(TClock clock)
{
    std::lock_guard lock(FMutex);
    FClock = std::move(clock);
}

int64_t TDSSessionManager::Now() const
{
    return FClock ? FClock() : SteadyMs();
}

void TDSSessionManager::DropExpired(int64_t now)
{
    std::erase_if(FSessions, [now](const auto& entry) {
        // A session idle for exactly its duration survives: with 1200000 ms, idle 1200000 stays
        // and 1200001 goes.
        return now - entry.second->LastActivityMs > entry.second->DurationMs;
    });
}

std::shared_ptr<TDSSession> TDSSessionManager::CreateSession(const QString& userName, int64_t durationMs, bool authenticated)
{
    std::lock_guard lock(FMutex);
    const int64_t now = Now();
    DropExpired(now);
    auto session = std::make_shared<TDSSession>();
    // Drawn again while the identifier names a live session; expired sessions were dropped just
    // before, so their identifiers may come back.
    do {
        session->Id = QStringLiteral("%1.%2.%3")
                          .arg(StrongRandomBelow(1000000))
                          .arg(StrongRandomBelow(1000000))
                          .arg(StrongRandomBelow(1000000));
    } while (FSessions.count(session->Id));
    session->UserName = userName;
    session->Authenticated = authenticated;
    session->LastActivityMs = now;
    session->DurationMs = durationMs;
    // Made with the session, so that two first calls on it never race to make it.
    session->Methods = std::make_shared<TServerMethods1>();
    FSessions[session->Id] = session;
    return session;
}

std::shared_ptr<TDSSession> TDSSessionManager::Activate(const QString& id)
{
    std::lock_guard lock(FMutex);
    const int64_t now = Now();
    DropExpired(now);
    auto it = FSessions.find(id);
    if (it == FSessions.end())
        return nullptr;
    // Only a found session has its idle time reset, so a failed lookup changes nothing.
    it->second->LastActivityMs = now;
    return it->second;
}

void TDSSessionManager::TerminateAllSessions()
{
    std::lock_guard lock(FMutex);
    FSessions.clear();
}

int64_t TDSSessionManager::RemainingMs(const TDSSession& session) const
{
    std::lock_guard lock(FMutex);
    // Negative once the session has idled past its duration; the session is not removed here.
    return session.DurationMs - (Now() - session.LastActivityMs);
}

int TDSSessionManager::Count() const
{
    std::lock_guard lock(FMutex);
    return static_cast<int>(FSessions.size());
}
