#pragma once

#include "remote/sessionmanager.h"

#include <QString>

#include <functional>
#include <memory>

class TDSAuthenticationManager;

// The remote-method server: started once the container has loaded; owns the session
// table that every web module's dispatcher shares.
class TDSServer {
public:
    void Start() { FStarted = true; }
    bool Started() const { return FStarted; }
    TDSSessionManager& SessionManager() { return FSessions; }

private:
    bool FStarted = false;
    TDSSessionManager FSessions;
};

// Decides who may open a session and whether a session may call a method.
class TDSAuthenticationManager {
public:
    using TCredentialCheck = std::function<bool(const QString& user, const QString& password)>;
    // Set while the program's model lives; without one nobody is let in.
    void SetCredentialCheck(TCredentialCheck check) { FCheck = std::move(check); }

    // Sets `valid` only when a user is configured and both user and password match.
    void DSAuthenticationManager1UserAuthenticate(const QString& User, const QString& Password, bool& valid) const;
    // Sets `valid` when the calling session passed authentication.
    void DSAuthenticationManager1UserAuthorize(const TDSSession& session, bool& valid) const;

private:
    TCredentialCheck FCheck;
};

// The server class: which class answers the remote methods.
class TDSServerClass {
public:
    QString DSServerClass1GetClass() const { return QStringLiteral("TServerMethods1"); }
};

// Created at start-up before the model and freed after it, by main, which hands it to
// the model; the web modules reach it through their host.
class TServerContainer1 {
public:
    TServerContainer1();
    ~TServerContainer1();
    TServerContainer1(const TServerContainer1&) = delete;
    TServerContainer1& operator=(const TServerContainer1&) = delete;

    TDSServer DSServer1;
    TDSServerClass DSServerClass1;
    TDSAuthenticationManager DSAuthenticationManager1;
};
