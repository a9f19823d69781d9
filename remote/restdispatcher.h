#pragma once

#include "web/webrequest.h"

#include <QString>

class TDSServer;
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
    TDSServer* FServer = nullptr;
    TDSAuthenticationManager* FAuthManager = nullptr;
    bool FStarted = false;
};

// A JSON string as the service writes it: plain ASCII, "\/" for the slash, every unit
// outside 0x20..0x7F as an upper-case "\uXXXX" (short escapes for \b \t \n \f \r).
QString JsonString(const QString& text);
