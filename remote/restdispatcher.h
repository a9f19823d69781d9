#pragma once

#include "web/webrequest.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

class TDSServer;
struct TDSSession;
class TDSAuthenticationManager;

// Answers the REST calls under /datasnap/rest/ on behalf of the remote-method server.
class TDSHTTPWebDispatcher {
public:
    static constexpr int64_t SessionTimeoutMs = 1200000;

    void SetServer(TDSServer* server) { FServer = server; }
    TDSServer* Server() const { return FServer; }
    void Start() { FStarted = true; }
    void SetAuthenticationManager(TDSAuthenticationManager* manager) { FAuthManager = manager; }

    // The mask "datasnap*" read with a leading "/": any path beginning with /datasnap.
    static bool Matches(const QString& matchPath);
    void DispatchRequest(const TWebRequest& request, TWebResponse& response);

private:
    // Each step answers the request itself where it ends the call.
    bool CheckRoute(const QList<QByteArray>& segments, const TWebRequest& request, TWebResponse& response) const;
    std::optional<QString> SessionId(const TWebRequest& request, TWebResponse& response) const;
    std::shared_ptr<TDSSession> OpenSession(const QString& sessionId, const TWebRequest& request,
                                            TWebResponse& response) const;
    static std::optional<QString> MethodPrefix(const TWebRequest& request, TWebResponse& response);
    // The method's result; raises what the call answers with a 500.
    QString Call(TDSSession& session, const QString& prefix, const QList<QByteArray>& call) const;

    TDSServer* FServer = nullptr;
    TDSAuthenticationManager* FAuthManager = nullptr;
    bool FStarted = false;
};

// A JSON string as the service writes it: plain ASCII, "\/" for the slash, every unit
// outside 0x20..0x7F as an upper-case "\uXXXX" (short escapes for \b \t \n \f \r).
QString JsonString(const QString& text);
