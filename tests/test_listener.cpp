/*
 * Tests the HTTP listener end to end through real sockets: routing of request targets, reply
 * headers, request limits, the cap on concurrent requests, stopping and restarting, port
 * validation and start failures. ListenerTest builds a model whose web module factory adds two
 * probe actions to the real ones. These probes let a test see how a target was routed and hold
 * requests open. A shared TProbe counts requests that have entered /slow and releases them all at
 * once, so tests can fill the pool or stop the listener while requests are in flight. Tests
 * without the fixture build their own TModelFixture with a chosen port text.
 */
#include "tests/support.h"

#include "web/httplistener.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Test actions beside the real ones: /meta.html echoes its routing, /slow holds its
// request until released (or 10 s pass) while it updates the model as requests do.
struct TProbe {
    // Counts slow requests that have reached their handler; tests poll it to know that every
    // client is inside before they act.
    std::atomic<int> InSlow{0};
    std::mutex Mutex;
    std::condition_variable Released;
    // Guarded by Mutex; once set it stays set, so any later slow request returns at once.
    bool Release = false;

    // The flag is set under the lock before notifying, so a waiter that checks its predicate after
    // the notify still sees it and none is left waiting.
    void Open()
    {
        {
            std::lock_guard lock(Mutex);
            Release = true;
        }
        Released.notify_all();
    }
};

// The returned factory is called for each module instance; every instance shares the one probe, so
// Open releases requests on all of them.
TForm1::TWebModuleFactory ProbeFactory(std::shared_ptr<TProbe> probe)
{
    return [probe](IWebHost& host) {
        auto module = std::make_unique<TWebModule1>(host);
        // Placed second in the list, so it is tried before the actions after it; the routing tests
        // expect it to answer /meta.html.
        module->Actions.insert(module->Actions.begin() + 1,
            {QStringLiteral("Probe"), QStringLiteral("/meta.html"), false,
             [](TWebModule1& m, TWebRequest& request, TWebResponse& response, bool&) {
                 // Echoes PathInfo and the slide index as ReadSlideIndex reads it, so tests see
                 // both how the target was rewritten and how q was parsed, e.g. q=$10 gives 16.
                 response.Content = QStringLiteral("meta %1 q=%2")
                                        .arg(request.PathInfo).arg(m.ReadSlideIndex(request));
             }});
        // Appended last, so it only catches /slow.
        module->Actions.push_back(
            {QStringLiteral("Slow"), QStringLiteral("/slow"), false,
             [probe](TWebModule1&, TWebRequest&, TWebResponse& response, bool&) {
                 ++probe->InSlow;
                 // Updates the shared form's status and log from a request thread, as real
                 // requests do, so Stop is tested while such updates are happening.
                 Form1->SetStatusText(1, QStringLiteral("busy"));
                 Form1->Log(QStringLiteral("slow request"));
                 std::unique_lock lock(probe->Mutex);
                 // Waits at most 10 s, so a test that never calls Open still finishes.
                 probe->Released.wait_for(lock, std::chrono::seconds(10), [&] { return probe->Release; });
                 response.Content = QStringLiteral("slow done");
             }});
        return module;
    };
}

const std::string OptionsTitle = "<title>Vistrel Options Menu</title>";

// Members are initialised in declaration order: Probe first, then Fixture, which takes the factory
// built from it, then Model.
class ListenerTest : public ::testing::Test {
protected:
    std::shared_ptr<TProbe> Probe = std::make_shared<TProbe>();
    TModelFixture Fixture{ProbeFactory(Probe)};
    TForm1& Model = Fixture.Model();
};

}  // namespace

TEST_F(ListenerTest, RoutesTargetsToTheirActions)
{
    // index3.html must show this 5 s value, while index2.html is expected with 3 s.
    Model.SetText(TForm1::edtEffectSec, QStringLiteral("5"));
    // Unknown paths, a path with extra segments and '*' all fall back to the options page. The
    // probe's path is matched whatever its case, through a quoted absolute URL, an absolute-form
    // target or a percent escape in the path. Bad q values give 500 pages that show the value
    // HTML-escaped.
    const struct {
        const char* target;
        int status;
        const char* contains;
    } cases[] = {
        {"/", 200, "<title>Vistrel Options Menu</title>"},
        {"/index.html", 200, "<title>Vistrel Options Menu</title>"},
        {"/INDEX.HTML", 200, "<title>Vistrel Options Menu</title>"},
        {"/favicon.ico", 200, "<title>Vistrel Options Menu</title>"},
        {"/nothing/here", 200, "<title>Vistrel Options Menu</title>"},
        {"/meta.html/x", 200, "<title>Vistrel Options Menu</title>"},
        {"/x/datasnap", 200, "<title>Vistrel Options Menu</title>"},
        {"/?q=", 200, "<title>Vistrel Options Menu</title>"},
        {"/?x=1", 200, "<title>Vistrel Options Menu</title>"},
        {"*", 200, "<title>Vistrel Options Menu</title>"},
        {"/META.HTML?q=1", 200, "meta /META.HTML q=1"},
        {"/meta.html?Q=$10", 200, "meta /meta.html q=16"},
        {"/'http://192.0.2.7:9900/meta.html?q=3", 200, "meta /meta.html q=3"},
        {"http://192.0.2.7:1/meta.html?q=4", 200, "meta /meta.html q=4"},
        {"/%6Deta.html?q=5", 200, "meta /meta.html q=5"},
        {"/index2.html", 200, "background-size 3s ease"},
        {"/index3.html", 200, "background-size 5s ease"},
        {"/index3.html?q=abc", 500, "<p>'abc' is not a valid integer value\r\n<p><hr width=\"100%\"><i>/index3.html</i>"},
        {"/index2.html?q=%zz", 500, "Invalid URL encoded character (%zz) at position 3"},
        {"/meta.html?q=%4", 500, "Error decoding URL style (%XX) encoded string at position 3"},
        {"/meta.html?q=%3Cb%3E", 500, "<p>'&lt;b&gt;' is not a valid integer value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        THttpReply reply = Get(Fixture.Port(), c.target);
        ASSERT_TRUE(reply.Received);
        EXPECT_EQ(reply.Status, c.status);
        EXPECT_NE(reply.Body.find(c.contains), std::string::npos) << reply.Body.substr(0, 300);
        // Every reply, error pages included, is HTML in UTF-8.
        EXPECT_EQ(reply.Headers["content-type"], "text/html; charset=UTF-8");
    }
}

TEST_F(ListenerTest, EveryAnswerClosesAndCarriesItsLength)
{
    THttpReply reply = Get(Fixture.Port(), "/index.html");
    ASSERT_TRUE(reply.Received);
    EXPECT_EQ(reply.StatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.Headers["connection"], "close");
    EXPECT_EQ(reply.Headers.count("server"), 0u);
    // The date must be in the fixed 29-character HTTP form ending in GMT, e.g. "Sun, 06 Nov 1994
    // 08:49:37 GMT".
    EXPECT_EQ(reply.Headers["date"].size(), 29u);
    EXPECT_EQ(reply.Headers["date"].substr(26), "GMT");
    EXPECT_EQ(std::stoul(reply.Headers["content-length"]), reply.Body.size());
    // The server closes after each reply and sends no server header.
    EXPECT_TRUE(reply.ClosedAfterReply);

    THttpReply error = Get(Fixture.Port(), "/index2.html?q=x");
    EXPECT_EQ(error.StatusLine, "HTTP/1.1 500 Internal Server Error");
}

TEST_F(ListenerTest, HeadGetsTheSameHeadersWithoutBody)
{
    // HEAD must report the same length and type as GET but send no body; a length over 1000 shows
    // it is the real page's length, not zero.
    THttpReply get = Get(Fixture.Port(), "/index3.html");
    THttpReply head = Get(Fixture.Port(), "/index3.html", "HEAD");
    ASSERT_TRUE(head.Received);
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(head.Body, "");
    EXPECT_EQ(head.Headers["content-length"], get.Headers["content-length"]);
    EXPECT_EQ(head.Headers["content-type"], get.Headers["content-type"]);
    EXPECT_GT(std::stoul(head.Headers["content-length"]), 1000u);
}

TEST_F(ListenerTest, ReadsOneRequestPerConnection)
{
    // Two requests are pipelined in one write; only the first is answered before the connection
    // closes.
    THttpReply reply = Exchange(Fixture.Port(),
        "GET /meta.html?q=1 HTTP/1.1\r\nHost: a\r\n\r\nGET /meta.html?q=2 HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(reply.Received);
    EXPECT_EQ(reply.Body, "meta /meta.html q=1");
    EXPECT_TRUE(reply.ClosedAfterReply);
}

TEST_F(ListenerTest, RequestWithBodyIsServed)
{
    // The body is read but ignored, and the action still runs on the query.
    THttpReply reply = Exchange(Fixture.Port(),
        "POST /meta.html?q=9 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(reply.Body, "meta /meta.html q=9");
}

TEST_F(ListenerTest, UnreadableRequestsAreClosedWithoutAnswer)
{
    // 1025 header lines, one more than the 1024 the limit case below still accepts.
    std::string manyHeaders = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 1025; ++i)
        manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
    // Each case must end with the connection closed and no status line at all.
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"request line without blank", "NOBLANK\r\n\r\n"},
        {"overlong request line", "GET /" + std::string(16400, 'a') + " HTTP/1.1\r\n\r\n"},
        {"overlong header line", "GET / HTTP/1.1\r\nX: " + std::string(16400, 'b') + "\r\n\r\n"},
        {"too many header lines", manyHeaders + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THttpReply reply = Exchange(Fixture.Port(), c.request);
        EXPECT_FALSE(reply.Received);
        EXPECT_TRUE(reply.ClosedAfterReply);
    }
    // Right at the limits the request is still read.
    std::string limit = "GET /" + std::string(16000, 'a') + " HTTP/1.1\r\n";
    // A 16000-byte path and 1024 header lines stay under the limits that 16400 bytes and 1025
    // lines exceed.
    for (int i = 0; i < 1024; ++i)
        limit += "X-H" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(Exchange(Fixture.Port(), limit + "\r\n").Status, 200);
}

TEST_F(ListenerTest, ThirtyThirdConcurrentRequestIsTurnedAway)
{
    // 32 slow requests fill every slot; a 33rd request, sent once all 32 have reached the handler,
    // must get the fixed busy answer.
    std::vector<std::thread> clients;
    std::vector<THttpReply> replies(32);
    for (int i = 0; i < 32; ++i)
        clients.emplace_back([&, i] { replies[static_cast<std::size_t>(i)] = Exchange(Fixture.Port(), "GET /slow HTTP/1.1\r\n\r\n", 20000); });
    // allBusy is asserted only after Open and the joins, so a failure still releases and joins the
    // client threads instead of leaving them waiting.
    const bool allBusy = WaitFor([&] { return Probe->InSlow == 32; });
    THttpReply turnedAway = Get(Fixture.Port(), "/");
    Probe->Open();
    for (auto& client : clients)
        client.join();

    ASSERT_TRUE(allBusy);
    EXPECT_EQ(turnedAway.Status, 500);
    // The busy answer is declared as ISO-8859-1, unlike the UTF-8 pages.
    EXPECT_EQ(turnedAway.Headers["content-type"], "text/html; charset=ISO-8859-1");
    EXPECT_EQ(turnedAway.Body, "Maximum number of concurrent connections exceeded.  Please try again later");
    for (const auto& reply : replies)
        EXPECT_EQ(reply.Body, "slow done");
    // Once the slow requests are done the slots are free again.
    EXPECT_EQ(Get(Fixture.Port(), "/").Status, 200);
}

TEST_F(ListenerTest, StopEndsConnectionsInFlightAndStartServesAgain)
{
    // A client that connects and says nothing.
    const int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Fixture.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connection is left open and silent; Stop must close it too, which recv returning 0 shows
    // below.
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    std::vector<std::thread> clients;
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i)
        clients.emplace_back([&] { Exchange(Fixture.Port(), "GET /slow HTTP/1.1\r\n\r\n", 20000); ++done; });
    ASSERT_TRUE(WaitFor([&] { return Probe->InSlow == 3; }));

    // The slow actions finish while Stop waits; they log and set status texts meanwhile.
    std::thread releaser([&] {
        // 300 ms gives ButtonStopClick time to start waiting before the slow actions are released.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Probe->Open();
    });
    Model.ButtonStopClick();
    releaser.join();
    EXPECT_FALSE(Model.ListenerActive());
    EXPECT_TRUE(Model.ButtonStartEnabled());
    EXPECT_FALSE(Model.ButtonStopEnabled());
    EXPECT_TRUE(Model.EditPortEnabled());
    char byte;
    EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);  // disconnected by Stop
    ::close(idle);
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(done, 3);

    // The status from the slow actions is expected only after pending events are processed.
    QCoreApplication::processEvents();
    EXPECT_EQ(Model.StatusText(1), QStringLiteral("busy"));

    // Restarting must bind again and lock the port field.
    ASSERT_TRUE(Model.Invoke([&] { Model.ButtonStartClick(); }));
    EXPECT_TRUE(Model.ListenerActive());
    EXPECT_FALSE(Model.EditPortEnabled());
    EXPECT_EQ(Get(Fixture.Port(), "/").Status, 200);
}

TEST(Listener, PortTextIsReadAsAnInteger)
{
    // D is replaced by the port in decimal and H by the port in hex, so plain, blank-led,
    // plus-signed, 0x and $ forms must all select the same port; port 40000 gives "0x9c40" and
    // "$9c40".
    for (const char* pattern : {"D", "  D", "+D", "0xH", "$H"}) {
        SCOPED_TRACE(pattern);
        const uint16_t port = FreePort();
        QString text = QString::fromLatin1(pattern);
        text.replace(QLatin1Char('D'), QString::number(port));
        text.replace(QLatin1Char('H'), QString::number(port, 16));
        TModelFixture fixture({}, text);
        ASSERT_TRUE(fixture.Errors.isEmpty()) << fixture.Errors.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(fixture.Port(), port);
        EXPECT_EQ(Get(port, "/").Status, 200);
        // After the first two blank-separated fields, the log line keeps the port text exactly as
        // typed.
        EXPECT_EQ(fixture.Model().ActivityLog().Buffered().section(QLatin1Char(' '), 2),
                  QStringLiteral("Server Listener Launched on port ") + text);
    }
}

// A number the listener cannot use is refused with the field and the range named,
// not cut to its low 16 bits while the pages name it as typed.
TEST(Listener, PortOutsideTheRangeIsRefused)
{
    // 65536 is one past the top of the range, 70000 cut to 16 bits would become 4464, and -1 is
    // below the range.
    for (const char* text : {"70000", "65536", "-1"}) {
        SCOPED_TRACE(text);
        TModelFixture fixture({}, QLatin1String(text));
        ASSERT_EQ(fixture.Errors.size(), 1);
        EXPECT_EQ(fixture.Errors[0], QStringLiteral("EditPort: %1 is not a port; give a number from 0 to 65535").arg(QLatin1String(text)));
        EXPECT_FALSE(fixture.Model().ListenerActive());
        EXPECT_TRUE(fixture.Model().ButtonStartEnabled());
    }
}

TEST(Listener, StartFailuresAreReportedAndLeaveStartEnabled)
{
    // Binding port 0 lets the system pick a free port, which getsockname then reports; keeping
    // that port listening makes the model's bind fail.
    const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
    const QString busyPort = QString::number(ntohs(address.sin_port));

    TModelFixture fixture({}, busyPort);
    EXPECT_EQ(fixture.Errors, QStringList{QStringLiteral("Could not bind socket. Address and port are already in use.")});
    EXPECT_FALSE(fixture.Model().ListenerActive());
    EXPECT_TRUE(fixture.Model().ButtonStartEnabled());
    EXPECT_FALSE(fixture.Model().ButtonStopEnabled());
    // A failed start writes nothing to the activity log.
    EXPECT_EQ(fixture.Model().ActivityLog().Count(), 0);

    // A port text that can't be parsed makes Open Browser fail with the integer error, without
    // opening any address or logging.
    fixture.Model().SetText(TForm1::EditPort, QStringLiteral("99x"));
    QStringList opened;
    fixture.Model().SetOpenUrlHandler([&](const QString& url) { opened << url; });
    EXPECT_FALSE(fixture.Model().Invoke([&] { fixture.Model().ButtonOpenBrowserClick(); }));
    EXPECT_EQ(fixture.Errors.last(), QStringLiteral("'99x' is not a valid integer value"));
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(fixture.Model().ActivityLog().Count(), 0);
    ::close(busy);
}

TEST(Listener, OpenBrowserWhileActiveOnlyOpensTheAddress)
{
    TModelFixture fixture;
    QStringList opened;
    fixture.Model().SetOpenUrlHandler([&](const QString& url) { opened << url; });
    // With the listener already running, only the URL is built from the port text, and the log
    // keeps its single start line.
    fixture.Model().SetText(TForm1::EditPort, QStringLiteral("9901"));
    ASSERT_TRUE(fixture.Model().Invoke([&] { fixture.Model().ButtonOpenBrowserClick(); }));
    EXPECT_EQ(opened, QStringList{QStringLiteral("http://localhost:9901")});
    EXPECT_EQ(fixture.Model().ActivityLog().Count(), 1);  // only the start line
}

TEST(Listener, ServesIpv6LoopbackWhereOffered)
{
    TModelFixture fixture;
    // Being able to create an IPv6 socket shows the system offers IPv6, and then the listener must
    // have bound both families.
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (probe < 0)
        GTEST_SKIP() << "no IPv6 on this system";
    ::close(probe);
    EXPECT_EQ(fixture.Model().ListenerBindingCount(), 2);
    THttpReply reply = Exchange(fixture.Port(), "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", 5000, true);
    EXPECT_EQ(reply.Status, 200);
    EXPECT_NE(reply.Body.find(OptionsTitle), std::string::npos);
}

TEST(Listener, ShutdownLogsTheRequestCountAfterTheStartLine)
{
    QString logFile;
    {
        TModelFixture fixture;
        logFile = fixture.Model().Paths().LogFile();
        // Destroy must leave exactly three CR LF-separated lines, the start line second and the
        // quit line last, with nothing after it.
        fixture.Model().Destroy();
        QFile file(logFile);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"));
        ASSERT_EQ(lines.size(), 3);
        EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" Server Listener Launched on port 0")));
        EXPECT_TRUE(lines[2].endsWith(QStringLiteral(" Application quit; Total Requests: 0")));
        EXPECT_FALSE(fixture.Model().ListenerActive());
    }
}

TEST_F(ListenerTest, HeadsWithBareLineFeedsOrOddHeaderLinesAreAnswered)
{
    // Bare LF and mixed line ends are accepted and a line without a colon is tolerated, while a
    // blank in a field name or a non-numeric Content-Length gets 400.
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"LF line ends", "GET /meta.html?q=4 HTTP/1.0\n\n", 200},
        {"LF line ends with headers", "GET /meta.html?q=5 HTTP/1.1\nHost: a\nX-Y: z\n\n", 200},
        {"mixed line ends", "GET /meta.html?q=6 HTTP/1.1\r\nHost: a\n\r\n", 200},
        {"header line without colon", "GET /meta.html?q=7 HTTP/1.1\r\nHost: a\r\nnot a header\r\n\r\n", 200},
        {"body after LF head", "POST /meta.html?q=8 HTTP/1.1\nContent-Length: 3\n\nabc", 200},
        {"header name with a blank", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
        {"content length that is no number", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THttpReply reply = Exchange(Fixture.Port(), c.request);
        ASSERT_TRUE(reply.Received);
        EXPECT_EQ(reply.Status, c.status);
        EXPECT_TRUE(reply.ClosedAfterReply);
        if (c.status == 200) {
            // rfind from position 0 checks that the body starts with the probe's prefix.
            EXPECT_EQ(reply.Body.rfind("meta /meta.html q=", 0), 0u) << reply.Body;
        }
    }
}

// A client that reads its answer and comes straight back finds its slot free: with
// as many clients as the pool has instances, nobody is ever turned away.
TEST_F(ListenerTest, AsManyClientsAsInstancesAreNeverTurnedAway)
{
    // Each of MaxInstances clients sends 40 requests one after another, never two at once, so the
    // pool never needs more than its instances; any 500 means a slot was not yet given back when
    // the next request arrived.
    std::atomic<int> turnedAway{0}, served{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < TWebModulePool::MaxInstances; ++i) {
        clients.emplace_back([&] {
            for (int k = 0; k < 40; ++k) {
                const THttpReply reply = Get(Fixture.Port(), "/meta.html?q=1");
                if (reply.Status == 500)
                    ++turnedAway;
                else if (reply.Status == 200)
                    ++served;
            }
        });
    }
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(turnedAway, 0);
    EXPECT_EQ(served, TWebModulePool::MaxInstances * 40);
}
