/*
 * Starts the server when the container is built, ends every session when it is freed, and decides
 * who may log in and call methods.
 */
#include "remote/servercontainer.h"

TServerContainer1::TServerContainer1()
{
    DSServer1.Start();
}

TServerContainer1::~TServerContainer1()
{
    DSServer1.SessionManager().TerminateAllSessions();
}

void TDSAuthenticationManager::DSAuthenticationManager1UserAuthenticate(const QString& User, const QString& Password,
                                                                        bool& valid) const
{
    // An unset check is never called and leaves valid false.
    valid = FCheck && FCheck(User, Password);
}

void TDSAuthenticationManager::DSAuthenticationManager1UserAuthorize(const TDSSession& session, bool& valid) const
{
    valid = session.Authenticated;
}
