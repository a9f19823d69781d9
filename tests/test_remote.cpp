#include "tests/support.h"

#include "remote/restdispatcher.h"
#include "remote/servercontainer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>

namespace {

// Prefix of every method call: context, protocol and class. The method name and its arguments
// follow as further path segments.
const std::string Method = "/datasnap/rest/TServerMethods1/";
// Whole body expected for an unknown or expired session id; the tests compare against it exactly.
const std::string Expired =
    "{\"SessionExpired\":\"The specified session has expired due to inactivity or was an invalid Session ID\"}";

// The container first, as at start-up, then a started model with credentials; the
// session clock is the test's to move.
class RemoteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before any request, so every session's creation and idle time are measured on the
        // test's counter and expiry can be hit exactly.
        Container.DSServer1.SessionManager().SetClock([this] { return Clock.load(); });
        // The password contains a colon. Logging in with "operator:" plus this password therefore
        // shows that the Basic value is split only at its first colon.
        Model.SetRemoteCredentials(QStringLiteral("operator"), QStringLiteral("pa55:word"));
    }

    // Builds the request line, Host and any extra header lines, then ends the head with a blank
    // line and sends no body. Each extra header passed in must end in CRLF.
    THttpReply Call(const std::string& target, const std::string& headers = "", const std::string& verb = "GET")
    {
        return Exchange(Fixture.Port(), verb + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    }

    static std::string Basic(const char* userAndPassword)
    {
        // Base64-encodes user:password as the Basic scheme requires and returns a whole header
        // line with its CRLF, ready to be passed as Call's headers.
        return "Authorization: Basic " + QByteArray(userAndPassword).toBase64().toStdString() + "\r\n";
    }

    THttpReply Authorised(const std::string& target, const std::string& verb = "GET")
    {
        return Call(target, Basic("operator:pa55:word"), verb);
    }

    // The session id and remaining time of a reply's Pragma header.
    static std::pair<std::string, long> Session(THttpReply& reply)
    {
        // Static, so the pattern is compiled once. It is anchored at both ends, so any extra text
        // fails the match. For example, "dssession=12.345.6,dssessionexpires=1200000" gives
        // {"12.345.6", 1200000}.
        static const QRegularExpression pragma(QStringLiteral("^dssession=(\\d{1,6}\\.\\d{1,6}\\.\\d{1,6}),dssessionexpires=(\\d+)$"));
        const auto match = pragma.match(QString::fromStdString(reply.Headers["pragma"]));
        // A missing or differently shaped header yields an empty id and 0. Callers test this with
        // empty().
        if (!match.hasMatch())
            return {};
        return {match.captured(1).toStdString(), match.captured(2).toLong()};
    }

    // Read by the session manager through the lambda set in SetUp. Tests advance it with +=
    // between calls.
    std::atomic<int64_t> Clock{1000000};
    TServerContainer1 Container;
    // Declared after Container because it takes Container's address, and members are built in
    // declaration order. Model binds to this fixture's model, so it must come after it.
    TModelFixture Fixture{{}, QStringLiteral("0"), &Container};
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
        {QStringLiteral("<a href=\"x\">&</a>"), "\"\\u003Ca href=\\\"x\\\"\\u003E\\u0026\\u003C\\/a\\u003E\""},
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

    // Moving the clock by 1500, within the lifetime, and then calling without credentials shows
    // that the session id alone authorises the call.
    Clock += 1500;
    THttpReply again = Call(Method + "EchoString/x?SESSIONID=" + id);
    EXPECT_EQ(again.Body, "{\"result\":[\"x\"]}");
    EXPECT_EQ(Session(again).first, id);
    // The session id from the query field "sid" and from the Pragma header work too.
    EXPECT_EQ(Call(Method + "ReverseString/xy?Sid=" + id).Body, "{\"result\":[\"yx\"]}");
    // This form carries only dssession=, without the expiry part that the server sends back.
    EXPECT_EQ(Call(Method + "EchoString/p", "Pragma: dssession=" + id + "\r\n").Status, 200);
}

// Reversal works on UTF-16 code units, so a character outside the BMP comes back with its
// surrogate pair swapped. A literal null argument yields an empty string.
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
    // An encoded slash is decoded inside one argument instead of splitting it into two segments.
    // The JSON output then writes it as \/.
    EXPECT_EQ(Authorised(Method + "EchoString/a%2Fb").Body, "{\"result\":[\"a\\/b\"]}");
}

TEST_F(RemoteTest, CredentialsDecideWhoGetsASession)
{
    THttpReply none = Call(Method + "EchoString/x");
    EXPECT_EQ(none.Status, 401);
    EXPECT_EQ(none.Headers["www-authenticate"], "Basic realm=\"REST\"");
    EXPECT_EQ(none.Headers.count("pragma"), 0u);
    EXPECT_EQ(Call(Method + "EchoString/x", Basic("operator:wrong")).Status, 403);
    // The user name comparison is case-sensitive, so "Operator" is refused.
    EXPECT_EQ(Call(Method + "EchoString/x", Basic("Operator:pa55:word")).Status, 403);
    // An empty user name is treated as no credentials and answered 401, not 403.
    EXPECT_EQ(Call(Method + "EchoString/x", Basic(":pa55:word")).Status, 401);
    EXPECT_EQ(Container.DSServer1.SessionManager().Count(), 0);  // refused callers keep nothing

    // With the credentials cleared, a supplied login is still refused and a missing one still gets
    // 401, so empty settings grant no access.
    Model.SetRemoteCredentials(QString(), QString());
    EXPECT_EQ(Call(Method + "EchoString/x", Basic("anyone:")).Status, 403);
    EXPECT_EQ(Call(Method + "EchoString/x").Status, 401);

    // Neither the password nor the header ever reaches the log.
    Model.FlushLog();
    // Both the fixture's log text and the model's still-buffered activity log are searched after
    // flushing, so text in either would fail the checks.
    const QString log = Fixture.LogText() + Model.ActivityLog().Buffered();
    EXPECT_FALSE(log.contains(QStringLiteral("pa55")));
    EXPECT_FALSE(log.contains(QStringLiteral("Basic")));
}

TEST_F(RemoteTest, SessionsExpireWhenIdleAndEndAtStop)
{
    // An id that was never issued gets the same answer as an expired one, with the reason in both
    // the status line and the JSON body.
    THttpReply unknown = Call(Method + "EchoString/x?sid=1.2.3");
    EXPECT_EQ(unknown.Status, 403);
    EXPECT_EQ(unknown.StatusLine, "HTTP/1.1 403 Session has expired");
    EXPECT_EQ(unknown.Body, Expired);

    THttpReply first = Authorised(Method + "EchoString/x");
    const std::string id = Session(first).first;
    // 1199999 is one short of the 1200000 lifetime, so the session is still alive.
    Clock += 1199999;
    THttpReply kept = Call(Method + "EchoString/x?sid=" + id);
    EXPECT_EQ(kept.Status, 200);  // and its idle time starts again
    // Exactly one lifetime after the last use still passes. This shows that expiry needs more idle
    // time than 1200000 and that the previous call restarted the idle timer.
    Clock += 1200000;
    EXPECT_EQ(Call(Method + "EchoString/x?sid=" + id).Status, 200);
    // One past the lifetime since the last use, so the session has expired.
    Clock += 1200001;
    EXPECT_EQ(Call(Method + "EchoString/x?sid=" + id).Body, Expired);

    THttpReply beforeStop = Authorised(Method + "EchoString/x");
    const std::string stopped = Session(beforeStop).first;
    // Stop and then Start run through Invoke. The id issued before the stop is rejected
    // afterwards.
    ASSERT_TRUE(Model.Invoke([this] { Model.ButtonStopClick(); }));
    ASSERT_TRUE(Model.Invoke([this] { Model.ButtonStartClick(); }));
    EXPECT_EQ(Call(Method + "EchoString/x?sid=" + stopped).Body, Expired);
}

TEST_F(RemoteTest, AnswersOutsideTheMethodCall)
{
    // A wrong context gets 404, with the path in the status text and an empty body.
    THttpReply wrongContext = Call("/DataSnapper/rest/x");
    EXPECT_EQ(wrongContext.StatusLine, "HTTP/1.1 404 Expected datasnap context in request /DataSnapper/rest/x");
    EXPECT_EQ(wrongContext.Body, "");

    // The protocol error quotes the request path with the /datasnap context removed.
    THttpReply protocol = Authorised("/datasnap/soap/TServerMethods1/EchoString/x");
    EXPECT_EQ(protocol.Status, 501);
    EXPECT_EQ(protocol.Body, "Specified protocol in request /soap/TServerMethods1/EchoString/x is not supported. "
                             "Current supported protocols are: rest, json, tunnel");

    // A json query field with value 1 is rejected with 409, and the field's name and value appear
    // in the status text.
    THttpReply converter = Authorised(Method + "EchoString/x?json=1");
    EXPECT_EQ(converter.StatusLine, "HTTP/1.1 409 Query parameter json (1) is not accepted as a valid converter. "
                                    "The converter type might not be registered yet hence the request is rejected");

    // Verbs other than GET, POST, PUT and DELETE get 501, with the accepted list in the body.
    THttpReply patch = Authorised(Method + "EchoString/x", "PATCH");
    EXPECT_EQ(patch.Status, 501);
    EXPECT_EQ(patch.Body, "Command PATCH in request is not supported. Accepted commands are: GET, POST, PUT and DELETE");
}

TEST_F(RemoteTest, CallErrorsAnswer500WithTheMessage)
{
    // POST, PUT and DELETE look up the method name with an update, accept or cancel prefix, so
    // these lookups fail. An unknown class, surplus path segments or a missing method name fail
    // too. Each case answers 500 with a JSON error body.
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

// Whatever a request carries, the answer's head holds only the lines the server wrote
// and no markup from the request reaches an HTML body.
TEST_F(RemoteTest, RequestTextNeverSplitsTheAnswerNorInjectsMarkup)
{
    const struct {
        const char* name;
        std::string target;
        int status;
        const char* absentFromBody;
    } cases[] = {
        {"path in the 404 status text",
         "/datasnap%0d%0aSet-Cookie:%20sess=attacker%0d%0a%0d%0a<b>x</b>", 404, "<b>"},
        {"query field in the 409 status text",
         "/datasnap/rest/TServerMethods1/EchoString/a?x%0d%0aSet-Cookie:%20s=1=%0d%0aSet-Cookie:%20t=2", 409, nullptr},
        {"path in the 501 body", "/datasnap/%3Cimg%20src=x%20onerror=alert(1)%3E", 501, "<img"},
        {"non-ASCII in the status text", "/datasnap%C3%A9%E2%80%A8x", 404, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THttpReply reply = Call(c.target);
        ASSERT_TRUE(reply.Received);
        EXPECT_EQ(reply.Status, c.status);
        EXPECT_EQ(reply.Headers.count("set-cookie"), 0u);
        // The head is everything before the first blank line. Every byte in it must be CR, LF or
        // printable ASCII, so a decoded CR, LF or non-ASCII character from the path cannot reach
        // the status line raw.
        const std::string head = reply.Raw.substr(0, reply.Raw.find("\r\n\r\n"));
        for (const char ch : head) {
            const auto byte = static_cast<unsigned char>(ch);
            EXPECT_TRUE(byte == '\r' || byte == '\n' || (byte >= 0x20 && byte < 0x7F)) << int(byte);
        }
        // Every line of the head is the status line or a header of ours.
        std::size_t start = head.find("\r\n");
        // Walks the lines after the status line. start is the CRLF before each line, and end is
        // the next CRLF or npos for the last line. For example, "S\r\nA: 1\r\nB: 2" yields "A: 1"
        // and then "B: 2".
        while (start != std::string::npos) {
            const std::size_t end = head.find("\r\n", start + 2);
            const std::string line = head.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
            // The name is the text before the first colon. A line with no colon is taken whole and
            // so fails the check.
            const std::string name = line.substr(0, line.find(':'));
            EXPECT_TRUE(name == "Date" || name == "Content-Type" || name == "Connection" || name == "Content-Length")
                << line;
            start = end;
        }
        if (c.absentFromBody) {
            EXPECT_EQ(reply.Body.find(c.absentFromBody), std::string::npos) << reply.Body;
        }
    }
    // The decoded CR LF comes back re-encoded as uppercase %0D%0A in the status text, while %20 is
    // shown as a space.
    THttpReply reply = Call("/datasnap%0d%0aX:%20y");
    EXPECT_EQ(reply.StatusLine, "HTTP/1.1 404 Expected datasnap context in request /datasnap%0D%0AX: y");
    // In the HTML body, < and > from the path come back as entities.
    reply = Call("/datasnap/%3Cimg%3E");
    EXPECT_EQ(reply.Body,
              "Specified protocol in request /&lt;img&gt; is not supported. Current supported protocols are: rest, json, tunnel");
}

TEST_F(RemoteTest, RepliesKeepMarkupFromTheCallerInert)
{
    THttpReply reply = Authorised(Method + "EchoString/%3Cscript%3Ealert(%22x%22)%26%3C%2Fscript%3E");
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, "{\"result\":[\"\\u003Cscript\\u003Ealert(\\\"x\\\")\\u0026\\u003C\\/script\\u003E\"]}");
    // A JSON reader still gets the text back as sent.
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(reply.Body));
    EXPECT_EQ(document.object().value(QStringLiteral("result")).toArray().at(0).toString(),
              QStringLiteral("<script>alert(\"x\")&</script>"));
    // Markup sent as the HTTP verb must not come back raw in the 501 body.
    reply = Authorised("/datasnap/rest/x", "<b>X</b>");
    EXPECT_EQ(reply.Status, 501);
    EXPECT_EQ(reply.Body.find("<b>"), std::string::npos) << reply.Body;
}
