#include "tests/support.h"

#include "remote/restdispatcher.h"
#include "remote/servercontainer.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>

namespace {

const std::string Method = "/datasnap/rest/TServerMethods1/";
const std::string Expired =
    "{\"SessionExpired\":\"The specified session has expired due to inactivity or was an invalid Session ID\"}";

// The container first, as at start-up, then a started model with credentials; the
// session clock is the test's to move.
class RemoteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ContainerServer()->SessionManager().SetClock([this] { return Clock.load(); });
        Model.SetRemoteCredentials(QStringLiteral("operator"), QStringLiteral("pa55:word"));
    }

    THttpReply Call(const std::string& target, const std::string& headers = "", const std::string& verb = "GET")
    {
        return Exchange(Fixture.Port(), verb + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    }

    static std::string Basic(const char* userAndPassword)
    {
        return "Authorization: Basic " + QByteArray(userAndPassword).toBase64().toStdString() + "\r\n";
    }

    THttpReply Authorised(const std::string& target, const std::string& verb = "GET")
    {
        return Call(target, Basic("operator:pa55:word"), verb);
    }

    // The session id and remaining time of a reply's Pragma header.
    static std::pair<std::string, long> Session(THttpReply& reply)
    {
        static const QRegularExpression pragma(QStringLiteral("^dssession=(\\d{1,6}\\.\\d{1,6}\\.\\d{1,6}),dssessionexpires=(\\d+)$"));
        const auto match = pragma.match(QString::fromStdString(reply.Headers["pragma"]));
        if (!match.hasMatch())
            return {};
        return {match.captured(1).toStdString(), match.captured(2).toLong()};
    }

    std::atomic<int64_t> Clock{1000000};
    TServerContainer1 Container;
    TModelFixture Fixture;
    TForm1& Model = Fixture.Model();
};

}  // namespace

TEST(RemoteJson, EscapesToPlainAscii)
{
    const struct {
        QString in;
        const char* out;
    } cases[] = {
        {QStringLiteral("abc"), "\"abc\""},
        {QStringLiteral("a/b"), "\"a\\/b\""},
        {QStringLiteral("\"\\"), "\"\\\"\\\\\""},
        {QStringLiteral("\b\t\n\f\r\x01"), "\"\\b\\t\\n\\f\\r\\u0001\""},
        {QStringLiteral("\u00E9\u00FF\u4E2D"), "\"\\u00E9\\u00FF\\u4E2D\""},
        {QStringLiteral("\x7F"), "\"\x7F\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonString(c.in), QString::fromLatin1(c.out)) << c.out;
}

TEST_F(RemoteTest, FreshSessionEchoesAndReportsItsLifetime)
{
    THttpReply reply = Authorised(Method + "EchoString/hello%20world");
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, "{\"result\":[\"hello world\"]}");
    EXPECT_EQ(reply.Headers["content-type"], "text/html; charset=UTF-8");
    const auto [id, remaining] = Session(reply);
    ASSERT_FALSE(id.empty()) << reply.Headers["pragma"];
    EXPECT_EQ(remaining, 1200000);  // the test's clock stands still

    Clock += 1500;
    THttpReply again = Call(Method + "EchoString/x?SESSIONID=" + id);
    EXPECT_EQ(again.Body, "{\"result\":[\"x\"]}");
    EXPECT_EQ(Session(again).first, id);
    // The session id from the query field "sid" and from the Pragma header work too.
    EXPECT_EQ(Call(Method + "ReverseString/xy?Sid=" + id).Body, "{\"result\":[\"yx\"]}");
    EXPECT_EQ(Call(Method + "EchoString/p", "Pragma: dssession=" + id + "\r\n").Status, 200);
}

TEST_F(RemoteTest, ReverseWorksOnUtf16CodeUnits)
{
    const struct {
        const char* argument;
        const char* body;
    } cases[] = {
        {"abc", "{\"result\":[\"cba\"]}"},
        {"%F0%9F%98%80x", "{\"result\":[\"x\\uDE00\\uD83D\"]}"},  // U+1F600, surrogates swapped
        {"a%2Fb", "{\"result\":[\"b\\/a\"]}"},
        {"%C3%A9%22", "{\"result\":[\"\\\"\\u00E9\"]}"},
        {"null", "{\"result\":[\"\"]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(Authorised(Method + "ReverseString/" + c.argument).Body, c.body);
    }
    EXPECT_EQ(Authorised(Method + "EchoString/a%2Fb").Body, "{\"result\":[\"a\\/b\"]}");
}

TEST_F(RemoteTest, CredentialsDecideWhoGetsASession)
{
    THttpReply none = Call(Method + "EchoString/x");
    EXPECT_EQ(none.Status, 401);
    EXPECT_EQ(none.Headers["www-authenticate"], "Basic realm=\"REST\"");
    EXPECT_EQ(none.Headers.count("pragma"), 0u);
    EXPECT_EQ(Call(Method + "EchoString/x", Basic("operator:wrong")).Status, 403);
    EXPECT_EQ(Call(Method + "EchoString/x", Basic("Operator:pa55:word")).Status, 403);
    EXPECT_EQ(Call(Method + "EchoString/x", Basic(":pa55:word")).Status, 401);
    EXPECT_EQ(ContainerServer()->SessionManager().Count(), 0);  // refused callers keep nothing

    Model.SetRemoteCredentials(QString(), QString());
    EXPECT_EQ(Call(Method + "EchoString/x", Basic("anyone:")).Status, 403);
    EXPECT_EQ(Call(Method + "EchoString/x").Status, 401);

    // Neither the password nor the header ever reaches the log.
    Model.FlushLog();
    const QString log = Fixture.LogText() + Model.ActivityLog().Buffered();
    EXPECT_FALSE(log.contains(QStringLiteral("pa55")));
    EXPECT_FALSE(log.contains(QStringLiteral("Basic")));
}

TEST_F(RemoteTest, SessionsExpireWhenIdleAndEndAtStop)
{
    THttpReply unknown = Call(Method + "EchoString/x?sid=1.2.3");
    EXPECT_EQ(unknown.Status, 403);
    EXPECT_EQ(unknown.StatusLine, "HTTP/1.1 403 Session has expired");
    EXPECT_EQ(unknown.Body, Expired);

    THttpReply first = Authorised(Method + "EchoString/x");
    const std::string id = Session(first).first;
    Clock += 1199999;
    THttpReply kept = Call(Method + "EchoString/x?sid=" + id);
    EXPECT_EQ(kept.Status, 200);  // and its idle time starts again
    Clock += 1200000;
    EXPECT_EQ(Call(Method + "EchoString/x?sid=" + id).Status, 200);
    Clock += 1200001;
    EXPECT_EQ(Call(Method + "EchoString/x?sid=" + id).Body, Expired);

    THttpReply beforeStop = Authorised(Method + "EchoString/x");
    const std::string stopped = Session(beforeStop).first;
    ASSERT_TRUE(Model.Invoke([this] { Model.ButtonStopClick(); }));
    ASSERT_TRUE(Model.Invoke([this] { Model.ButtonStartClick(); }));
    EXPECT_EQ(Call(Method + "EchoString/x?sid=" + stopped).Body, Expired);
}

TEST_F(RemoteTest, AnswersOutsideTheMethodCall)
{
    THttpReply wrongContext = Call("/DataSnapper/rest/x");
    EXPECT_EQ(wrongContext.StatusLine, "HTTP/1.1 404 Expected datasnap context in request /DataSnapper/rest/x");
    EXPECT_EQ(wrongContext.Body, "");

    THttpReply protocol = Authorised("/datasnap/soap/TServerMethods1/EchoString/x");
    EXPECT_EQ(protocol.Status, 501);
    EXPECT_EQ(protocol.Body, "Specified protocol in request /soap/TServerMethods1/EchoString/x is not supported. "
                             "Current supported protocols are: rest, json, tunnel");

    THttpReply converter = Authorised(Method + "EchoString/x?json=1");
    EXPECT_EQ(converter.StatusLine, "HTTP/1.1 409 Query parameter json (1) is not accepted as a valid converter. "
                                    "The converter type might not be registered yet hence the request is rejected");

    THttpReply patch = Authorised(Method + "EchoString/x", "PATCH");
    EXPECT_EQ(patch.Status, 501);
    EXPECT_EQ(patch.Body, "Command PATCH in request is not supported. Accepted commands are: GET, POST, PUT and DELETE");
}

TEST_F(RemoteTest, CallErrorsAnswer500WithTheMessage)
{
    const struct {
        const char* verb;
        std::string target;
        const char* body;
    } cases[] = {
        {"POST", Method + "EchoString/x",
         "{\"error\":\"TServerMethods1.updateEchoString method not found in the server method list\"}"},
        {"PUT", Method + "ReverseString/x",
         "{\"error\":\"TServerMethods1.acceptReverseString method not found in the server method list\"}"},
        {"DELETE", Method + "EchoString",
         "{\"error\":\"TServerMethods1.cancelEchoString method not found in the server method list\"}"},
        {"GET", "/datasnap/rest/TOther/EchoString/x",
         "{\"error\":\"TOther.EchoString method not found in the server method list\"}"},
        {"GET", Method + "EchoString/a/b/c",
         "{\"error\":\"Server method TServerMethods1.EchoString consumed only 1 input parameters out of 3. "
         "Either call with more parameters or change method definition.\"}"},
        {"GET", "/datasnap/rest/TServerMethods1",
         "{\"error\":\"Invalid request format. \\/className\\/methodName and eventual parameters expected.\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        THttpReply reply = Authorised(c.target, c.verb);
        EXPECT_EQ(reply.Status, 500);
        EXPECT_EQ(reply.Body, c.body);
        EXPECT_FALSE(Session(reply).first.empty());
    }
}
