/*
 * Answers remote-method calls over HTTP under /datasnap/rest. DispatchRequest checks the route,
 * reads or opens a session (Basic sign-in when no session id is given), maps the HTTP verb to a
 * method-name prefix and runs Call. Call accepts only EchoString and ReverseString on one server
 * class. Each check writes its own status into the response and stops the chain. Exceptions become
 * 500 replies with a JSON error object, and results come back in a one-element JSON result array.
 */
#include "remote/restdispatcher.h"

#include "app/exception.h"
#include "app/strutils.h"
#include "remote/servercontainer.h"
#include "web/requesttarget.h"

#include <QByteArray>

namespace {

// A call that fails inside the dispatcher: answered 500 with an "error" object.
struct TCallError : Exception {
    using Exception::Exception;
};

void Answer(TWebResponse& response, int status, const QString& body, const QString& reason = QString())
{
    response.StatusCode = status;
    response.ReasonPhrase = reason;
    response.Content = body;
}

// The user and password of a "Basic" Authorization header; no user when absent.
std::pair<QString, QString> BasicCredentials(const TWebRequest& request)
{
    const QString header = request.Header("Authorization").trimmed();
    if (!header.startsWith(QLatin1String("Basic "), Qt::CaseInsensitive))
        return {};
    // The text after "Basic " is base64 of user:password, split at the first colon. So "ann:a:b"
    // gives user "ann" and password "a:b", and text with no colon is all user.
    const QString decoded = QString::fromUtf8(QByteArray::fromBase64(header.mid(6).trimmed().toLatin1()));
    const qsizetype colon = decoded.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return {decoded, QString()};
    return {decoded.left(colon), decoded.mid(colon + 1)};
}

// The "dssession" entry of the Pragma header.
QString PragmaSession(const TWebRequest& request)
{
    for (const QString& entry : request.Header("Pragma").split(QLatin1Char(','))) {
        const QString trimmed = entry.trimmed();
        if (trimmed.startsWith(QLatin1String("dssession="), Qt::CaseInsensitive))
            return trimmed.mid(10).trimmed();
    }
    return {};
}

}  // namespace

QString JsonString(const QString& text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case u'"': out += QLatin1String("\\\""); break;
        case u'\\': out += QLatin1String("\\\\"); break;
        case u'/': out += QLatin1String("\\/"); break;
        case u'\b': out += QLatin1String("\\b"); break;
        case u'\t': out += QLatin1String("\\t"); break;
        case u'\n': out += QLatin1String("\\n"); break;
        case u'\f': out += QLatin1String("\\f"); break;
        case u'\r': out += QLatin1String("\\r"); break;
        // Replies carry the listener's HTML type: markup from a caller stays inert.
        case u'<': out += QLatin1String("\\u003C"); break;
        case u'>': out += QLatin1String("\\u003E"); break;
        case u'&': out += QLatin1String("\\u0026"); break;
        default:
            if (u < 0x20 || u > 0x7F)
                out += QLatin1String("\\u") + QStringLiteral("%1").arg(static_cast<int>(u), 4, 16, QLatin1Char('0')).toUpper();
            else
                out += c;
        }
    }
    return out + QLatin1Char('"');
}

bool TDSHTTPWebDispatcher::Matches(const QString& matchPath)
{
    // This is only a prefix test, so /datasnapx is taken too and then refused with 404 by
    // CheckRoute.
    return AsciiStartsWithNoCase(matchPath, QStringLiteral("/datasnap"));
}

void TDSHTTPWebDispatcher::DispatchRequest(const TWebRequest& request, TWebResponse& response)
{
    try {
        // /datasnap/rest/C/EchoString/hi splits into "", datasnap, rest, C, EchoString, hi; mid(3)
        // passes C, EchoString, hi to Call.
        const QList<QByteArray> segments = request.RawPath.split('/');
        if (!CheckRoute(segments, request, response))
            return;
        // Route errors are reported even while the server is stopped; past this point a stopped
        // server gives 500.
        if (!FServer || !FStarted)
            throw Exception(QStringLiteral("The remote-method server is not running"));
        const std::optional<QString> sessionId = SessionId(request, response);
        if (!sessionId)
            return;
        const std::shared_ptr<TDSSession> session = OpenSession(*sessionId, request, response);
        if (!session)
            return;
        // This header is added before the verb check, so a 501 for an unsupported verb and any
        // later 500 still carry the session and its remaining time.
        response.CustomHeaders.emplace_back(
            "Pragma", QStringLiteral("dssession=%1,dssessionexpires=%2")
                          .arg(session->Id).arg(FServer->SessionManager().RemainingMs(*session)).toUtf8());
        const std::optional<QString> prefix = MethodPrefix(request, response);
        if (!prefix)
            return;
        const QString result = Call(*session, *prefix, segments.mid(3));
        Answer(response, 200, QStringLiteral("{\"result\":[") + JsonString(result) + QStringLiteral("]}"));
    } catch (const std::exception& e) {
        // Headers already added stay in place; only status, reason and body are replaced.
        Answer(response, 500, QStringLiteral("{\"error\":") + JsonString(ExceptionMessage(e)) + QLatin1Char('}'));
    }
}

bool TDSHTTPWebDispatcher::CheckRoute(const QList<QByteArray>& segments, const TWebRequest& request,
                                      TWebResponse& response) const
{
    // segments[0] is the empty text before the leading "/".
    const QString context = segments.size() > 1 ? QString::fromUtf8(segments[1]) : QString();
    if (!AsciiSameText(context, QStringLiteral("datasnap"))) {
        Answer(response, 404, QString(), QStringLiteral("Expected datasnap context in request %1").arg(request.PathInfo));
        return false;
    }
    const QString protocol = segments.size() > 2 ? QString::fromUtf8(segments[2]) : QString();
    if (!AsciiSameText(protocol, QStringLiteral("rest"))) {
        // The path after /datasnap is escaped before it goes into the message.
        const QString afterContext = request.PathInfo.mid(QStringLiteral("/datasnap").size());
        Answer(response, 501,
               QStringLiteral("Specified protocol in request %1 is not supported. Current supported protocols are: %2, json, tunnel")
                   .arg(HtmlEscape(afterContext), QStringLiteral("rest")));
        return false;
    }
    return true;
}

std::optional<QString> TDSHTTPWebDispatcher::SessionId(const TWebRequest& request, TWebResponse& response) const
{
    QString sessionId;
    // Example: ?sid=&SESSIONID=abc gives abc, since an empty value does not claim the slot. A
    // second non-empty id is ignored, and any other field, such as ?x=1, fails the request with
    // 409.
    for (const QString& field : request.QueryFields()) {
        const qsizetype eq = field.indexOf(QLatin1Char('='));
        const QString name = eq >= 0 ? field.left(eq) : field;
        const QString value = eq >= 0 ? field.mid(eq + 1) : QString();
        if (AsciiSameText(name, QStringLiteral("SESSIONID")) || AsciiSameText(name, QStringLiteral("sid"))) {
            if (sessionId.isEmpty())
                sessionId = value;
            continue;
        }
        // No result converters are registered: every other field is refused.
        Answer(response, 409, QString(),
               QStringLiteral("Query parameter %1 (%2) is not accepted as a valid converter. The converter type "
                              "might not be registered yet hence the request is rejected").arg(name, value));
        return std::nullopt;
    }
    return sessionId.isEmpty() ? PragmaSession(request) : sessionId;
}

std::shared_ptr<TDSSession> TDSHTTPWebDispatcher::OpenSession(const QString& sessionId, const TWebRequest& request,
                                                              TWebResponse& response) const
{
    TDSSessionManager& sessions = FServer->SessionManager();
    // A known id is reused through Activate. An unknown or expired one gets 403 and a null
    // session, which stops the dispatch.
    if (!sessionId.isEmpty()) {
        std::shared_ptr<TDSSession> session = sessions.Activate(sessionId);
        if (!session) {
            Answer(response, 403,
                   QStringLiteral("{\"SessionExpired\":\"The specified session has expired due to inactivity or was an invalid Session ID\"}"),
                   QStringLiteral("Session has expired"));
        }
        return session;
    }
    const auto [user, password] = BasicCredentials(request);
    bool valid = false;
    // Without an authentication manager, valid stays false, so every sign-in is refused.
    if (FAuthManager)
        FAuthManager->DSAuthenticationManager1UserAuthenticate(user, password, valid);
    if (!valid) {
        // No session is kept for a caller that could not sign in.
        Answer(response, user.isEmpty() ? 401 : 403, QString());
        if (user.isEmpty())
            response.CustomHeaders.emplace_back("WWW-Authenticate", "Basic realm=\"REST\"");
        return nullptr;
    }
    return sessions.CreateSession(user, SessionTimeoutMs, true);
}

std::optional<QString> TDSHTTPWebDispatcher::MethodPrefix(const TWebRequest& request, TWebResponse& response)
{
    // The verb is upper-cased first, so "post" works. POST on EchoString looks for
    // updateEchoString, which Call never finds, giving 500.
    const QString method = request.Method.toUpper();
    if (method == QLatin1String("GET"))
        return QString();
    if (method == QLatin1String("POST"))
        return QStringLiteral("update");
    if (method == QLatin1String("PUT"))
        return QStringLiteral("accept");
    if (method == QLatin1String("DELETE"))
        return QStringLiteral("cancel");
    Answer(response, 501, QStringLiteral("Command %1 in request is not supported. Accepted commands are: GET, POST, PUT and DELETE")
                              .arg(HtmlEscape(request.Method)));
    return std::nullopt;
}

QString TDSHTTPWebDispatcher::Call(TDSSession& session, const QString& prefix, const QList<QByteArray>& call) const
{
    // Fewer than two segments after /rest means no class and method were given, as in
    // /datasnap/rest/C.
    if (call.size() < 2)
        throw TCallError(QStringLiteral("Invalid request format. /className/methodName and eventual parameters expected."));
    const QString className = DecodePath(call[0]);
    const QString methodName = prefix + DecodePath(call[1]);
    const QString qualified = className + QLatin1Char('.') + methodName;
    // The method is looked up before authorisation, so an unknown method is reported to any
    // signed-in user.
    const bool knownClass = AsciiSameText(className, TDSServerClass().DSServerClass1GetClass());
    const bool echo = AsciiSameText(methodName, QStringLiteral("EchoString"));
    const bool reverse = AsciiSameText(methodName, QStringLiteral("ReverseString"));
    if (!knownClass || !(echo || reverse))
        throw TCallError(QStringLiteral("%1 method not found in the server method list").arg(qualified));

    bool authorised = false;
    // Without an authentication manager, every call is refused.
    if (FAuthManager)
        FAuthManager->DSAuthenticationManager1UserAuthorize(session, authorised);
    if (!authorised)
        throw TCallError(QStringLiteral("%1 is not authorized to perform the requested action.").arg(session.UserName));

    const QList<QByteArray> arguments = call.mid(2);
    // Both methods take one parameter: C/EchoString/a/b fails with "consumed only 1 input
    // parameters out of 2".
    if (arguments.size() > 1) {
        throw TCallError(QStringLiteral("Server method %1 consumed only %2 input parameters out of %3. Either call "
                                        "with more parameters or change method definition.")
                             .arg(qualified).arg(1).arg(arguments.size()));
    }
    QString value;
    // The literal segment null and a missing segment both pass an empty text. Percent-decoding
    // runs only when a % is present, so a%20b gives "a b".
    if (!arguments.isEmpty() && arguments[0] != "null")
        value = arguments[0].contains('%') ? DecodePath(arguments[0]) : QString::fromUtf8(arguments[0]);
    return echo ? session.Methods->EchoString(value) : session.Methods->ReverseString(value);
}
