#include "tests/support.h"

#include "web/httplistener.h"

#include <QDir>
#include <QProcess>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Client sockets of a test, closed at its end.
struct TSockets {
    std::vector<int> Fds;
    ~TSockets()
    {
        for (const int fd : Fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    bool Open(uint16_t port, int count)
    {
        for (int i = 0; i < count; ++i) {
            Fds.push_back(ConnectLoopback(port));
            if (Fds.back() < 0)
                return false;
        }
        return true;
    }
};

bool SendText(int fd, const std::string& text)
{
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Everything the server sends until it closes (or resets), or nothing when it has
// not closed within `timeoutMs`.
std::optional<std::string> ReadToClose(int fd, int timeoutMs)
{
    std::string received;
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
        received.append(chunk, static_cast<std::size_t>(n));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return std::nullopt;
    return received;
}

void Echo(TWebRequest& request, TWebResponse& response)
{
    response.Content = QStringLiteral("ok ") + request.PathInfo;
}

int OpenDescriptors()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

}  // namespace

// Far more silent and trickling clients than the listener keeps: the ones waiting
// longest are let go, and a client that says what it wants is served every time.
TEST(ListenerLoad, SilentCrowdCannotKeepAClientOut)
{
    RaiseDescriptorLimit();
    THttpListener::TOptions options;
    options.MaxConnections = 48;
    THttpListener listener(Echo, options);
    listener.Start(0);
    const uint16_t port = listener.Port();

    TSockets idle, tricklers;
    ASSERT_TRUE(idle.Open(port, 200));
    ASSERT_TRUE(tricklers.Open(port, 20));
    for (const int fd : tricklers.Fds)
        SendText(fd, "GET / HTTP/1.1\r\nX-Slow: ");
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        for (const int fd : tricklers.Fds)
            SendText(fd, "a");
        const THttpReply reply = Exchange(port, "GET /probe HTTP/1.1\r\n\r\n", 5000);
        EXPECT_EQ(reply.Status, 200);
        EXPECT_EQ(reply.Body, "ok /probe");
    }
    EXPECT_TRUE(WaitFor([&] { return listener.ConnectionCount() <= 48; }));
    EXPECT_TRUE(PeerClosed(idle.Fds.front(), 5000));   // waiting longest, let go first
    EXPECT_FALSE(PeerClosed(idle.Fds.back(), 200));    // still within the cap

    listener.Stop();
    EXPECT_EQ(listener.ConnectionCount(), 0);
    for (const int fd : idle.Fds)
        EXPECT_TRUE(PeerClosed(fd, 5000));
    for (const int fd : tricklers.Fds)
        EXPECT_TRUE(PeerClosed(fd, 5000));
}

// A byte now and then does not buy more time: the deadline covers the whole request;
// an answer nobody takes, or whose client went away, ends the connection and is
// reported to whoever sent it.
TEST(ListenerLoad, ClientsThatTakeTooLongAreClosedAndLostAnswersReported)
{
    std::mutex mutex;
    QStringList failures;
    THttpListener::TOptions options;
    options.ReadTimeout = std::chrono::milliseconds(1000);
    options.WriteTimeout = std::chrono::milliseconds(1000);
    THttpListener listener(
        [&](TWebRequest& request, TWebResponse& response) {
            if (request.PathInfo != QLatin1String("/big"))
                return Echo(request, response);
            response.SetSendFailed([&](const QString& message) {
                std::lock_guard lock(mutex);
                failures << message;
            });
            response.ContentStream = QByteArray(16 * 1024 * 1024, 'x');
        },
        options);
    listener.Start(0);
    const uint16_t port = listener.Port();

    TSockets clients;
    ASSERT_TRUE(clients.Open(port, 1));
    const int trickler = clients.Fds[0];

    ASSERT_TRUE(SendText(trickler, "GET / HTTP/1.1\r\n"));
    bool closed = false;
    for (int i = 0; i < 50 && !closed; ++i) {
        if (!SendText(trickler, "X"))
            break;
        closed = PeerClosed(trickler, 100);
    }
    EXPECT_TRUE(closed || PeerClosed(trickler, 1000));

    ASSERT_TRUE(clients.Open(port, 2));
    const int nonReader = clients.Fds[1], leaver = clients.Fds[2];
    const int small = 4096;
    ::setsockopt(nonReader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(SendText(nonReader, "GET /big HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(SendText(leaver, "GET /big HTTP/1.1\r\n\r\n"));
    char first[16];
    ASSERT_GT(::recv(leaver, first, sizeof first, 0), 0);  // the answer is on its way
    const linger reset{1, 0};
    ::setsockopt(leaver, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(leaver);
    clients.Fds[2] = -1;

    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard lock(mutex);
        return failures.size() == 2;
    }));
    {
        std::lock_guard lock(mutex);
        for (const QString& failure : failures)
            EXPECT_TRUE(failure.startsWith(QStringLiteral("Socket Error # "))) << failure.toStdString();
    }
    EXPECT_TRUE(WaitFor([&] { return listener.ConnectionCount() == 0; }));

    // Prompt clients are served as ever.
    EXPECT_EQ(Get(port, "/fine").Body, "ok /fine");
}

// With descriptors exhausted, accepting waits and tries again instead of giving up
// (or ending the process); once descriptors are free, clients are served.
TEST(ListenerLoad, AcceptOutOfDescriptorsBacksOffAndRecovers)
{
#ifdef VISTREL_SANITIZED
    GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own to check memory";
#endif
    THttpListener listener(Echo);
    listener.Start(0);
    const uint16_t port = listener.Port();

    // The client sockets exist before the limit drops: connecting needs no new one.
    std::vector<int> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(clients.back(), 0);
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 4);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int answered = 0, ended = 0;
    for (const int fd : clients) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            SendText(fd, "GET /x HTTP/1.1\r\n\r\n");
    }
    for (const int fd : clients) {
        const std::optional<std::string> reply = ReadToClose(fd, 10000);
        if (reply && reply->find("ok /x") != std::string::npos)
            ++answered;
        if (reply)
            ++ended;
        ::close(fd);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_GE(answered, 1);
    EXPECT_EQ(ended, 40);  // every client answered or let go, none left hanging
    EXPECT_TRUE(listener.Active());
    EXPECT_EQ(Get(port, "/after").Body, "ok /after");
}

TEST(ListenerLoad, StopClosesManyIdleConnections)
{
    RaiseDescriptorLimit();
    THttpListener listener(Echo);
    listener.Start(0);
    TSockets idle;
    ASSERT_TRUE(idle.Open(listener.Port(), 400));
    ASSERT_TRUE(WaitFor([&] { return listener.ConnectionCount() == 400; }));

    listener.Stop();
    EXPECT_FALSE(listener.Active());
    EXPECT_EQ(listener.ConnectionCount(), 0);
    int closed = 0;
    for (const int fd : idle.Fds)
        closed += PeerClosed(fd, 5000) ? 1 : 0;
    EXPECT_EQ(closed, 400);
}

// A program started while the listener runs (the browser of Open Browser) gets none
// of its sockets, so the port is free again once we quit.
TEST(ListenerLoad, SocketsStayOutOfStartedPrograms)
{
    THttpListener listener(Echo);
    listener.Start(0);
    TSockets client;
    ASSERT_TRUE(client.Open(listener.Port(), 1));
    ASSERT_TRUE(WaitFor([&] { return listener.ConnectionCount() == 1; }));

    QProcess child;
    child.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("ls -l /proc/$$/fd")});
    ASSERT_TRUE(child.waitForFinished(10000));
    const QString listing = QString::fromLocal8Bit(child.readAllStandardOutput());
    EXPECT_FALSE(listing.isEmpty());
    EXPECT_FALSE(listing.contains(QStringLiteral("socket:"))) << listing.toStdString();
}

TEST(ListenerLoad, ConnectionCapLeavesRoomUnderTheDescriptorLimit)
{
    const struct {
        long long limit;
        int cap;
    } cases[] = {{1024, 896}, {256, 192}, {65536, 57344}, {100, 36}, {20, 8}, {1LL << 30, 65536}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(ConnectionCapFor(c.limit), c.cap);
    }
}
