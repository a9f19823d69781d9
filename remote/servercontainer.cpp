#include "remote/servercontainer.h"

#include "app/form1.h"

#include <atomic>

namespace {

std::atomic<TDSServer*> FContainerServer{nullptr};
std::atomic<TDSAuthenticationManager*> FContainerAuthManager{nullptr};

}  // namespace

TServerContainer1::TServerContainer1()
{
    DSServer1.Start();
    FContainerServer = &DSServer1;
    FContainerAuthManager = &DSAuthenticationManager1;
}

TServerContainer1::~TServerContainer1()
{
    DSServer1.SessionManager().TerminateAllSessions();
    FContainerServer = nullptr;
    FContainerAuthManager = nullptr;
}

TDSServer* ContainerServer()
{
    return FContainerServer;
}

TDSAuthenticationManager* ContainerAuthManager()
{
    return FContainerAuthManager;
}

void TDSAuthenticationManager::DSAuthenticationManager1UserAuthenticate(const QString& User, const QString& Password,
                                                                        bool& valid) const
{
    valid = Form1 && Form1->CheckRemoteCredentials(User, Password);
}

void TDSAuthenticationManager::DSAuthenticationManager1UserAuthorize(const TDSSession& session, bool& valid) const
{
    valid = session.Authenticated;
}
