/*
 * Raw-socket and process helpers for tests that drive the model's HTTP listener. Exchange sends a
 * request byte for byte over loopback and parses the answer into a THttpReply, and Get wraps it
 * with a minimal HTTP/1.1 request. ConnectLoopback and PeerClosed let a test hold a connection
 * open and watch for the server closing it. TFileSizeLimit simulates a full disk by lowering the
 * file-size limit, and TModelFixture builds a model in a temporary folder that outlives it.
 */
#include "tests/support.h"

#include <QFile>

#include <algorithm>

#include <csignal>
#include <sys/resource.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

THttpReply Exchange(uint16_t port, const std::string& request, int timeoutMs, bool ipv6,
                    const char* sourceAddress)
{
    THttpReply reply;
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return reply;
    // The source address applies only to IPv4; with ipv6 it is ignored.
    if (sourceAddress && !ipv6) {
        // Any address of 127.0.0.0/8 is this machine: lets a test be another client.
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, sourceAddress, &source.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            ::close(fd);
            return reply;
        }
    }
    int rc;
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (rc != 0) {
        ::close(fd);
        return reply;
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead
        // of SIGPIPE, and sending stops there so that any reply can still be read.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        // The deadline covers the whole read, not each poll; running out of time, or a silent
        // poll, ends reading with ClosedAfterReply left false.
        if (left <= 0)
            break;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Only end of stream or a receive error counts as the server closing.
        if (n <= 0) {
            reply.ClosedAfterReply = true;
            break;
        }
        reply.Raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);

    const std::size_t headEnd = reply.Raw.find("\r\n\r\n");
    // Without the blank line that ends the head, Received stays false and only Raw is filled.
    if (headEnd == std::string::npos)
        return reply;
    reply.Received = true;
    const std::string head = reply.Raw.substr(0, headEnd);
    reply.Body = reply.Raw.substr(headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    reply.StatusLine = head.substr(0, lineEnd);
    // The code is read from offset 9, after "HTTP/1.1 ", and the line must be longer than 12
    // characters: "HTTP/1.1 200 OK" yields 200, while a bare "HTTP/1.1 200" leaves Status 0.
    if (reply.StatusLine.size() > 12)
        reply.Status = std::atoi(reply.StatusLine.c_str() + 9);
    // Each line after the status line is split at its first colon, and lines without one are
    // skipped. Names are lower-cased and leading spaces of the value dropped; a repeated name
    // keeps its last value.
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        reply.Headers[name] = value;
    }
    return reply;
}

THttpReply Get(uint16_t port, const std::string& target, const std::string& method)
{
    // No Connection header is sent, so the reply is read until the server closes or the
    // five-second default runs out.
    return Exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TFileSizeLimit::TFileSizeLimit(long long bytes)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    FSoft = static_cast<long long>(limit.rlim_cur);
    // Only the soft limit changes, so the destructor can raise it back without privilege.
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    // SIGXFSZ is ignored before the limit is set, so a write past the limit fails with an error
    // instead of ending the test process. The previous handler is kept for the destructor.
    FHandler = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

TFileSizeLimit::~TFileSizeLimit()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(FSoft);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, FHandler);
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs)
{
    // Checks after every 10 ms sleep, plus a final check: a 25 ms timeout checks at 0, 10 and 20
    // ms and once more after 30 ms. Time spent inside the condition is not counted.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

int ConnectLoopback(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool PeerClosed(int fd, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        pollfd entry{fd, POLLIN, 0};
        // After the deadline the poll timeout is 0, so the last check does not block.
        if (::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0)
            return false;
        char sink[4096];
        // A non-blocking read: 0 is an orderly close, and an error other than EAGAIN or EINTR,
        // such as a reset, also counts as closed. Any data is dropped before polling again.
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
}

uint16_t FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the system choose, and the port is read back before the socket is
    // closed; another process can take it before the test binds it.
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TModelFixture::TModelFixture(TForm1::TWebModuleFactory factory, const QString& port, TServerContainer1* remote)
{
    FModel = std::make_unique<TForm1>(TAppPaths::InFolder(FDir.path()), std::move(factory), remote);
    // Connected before Create, so errors raised while creating are collected too.
    QObject::connect(FModel.get(), &TForm1::errorReported,
                     [this](const QString& message) { Errors << message; });
    // The default port "0" lets the system choose; Port() reads the one actually bound.
    FModel->SetText(TForm1::EditPort, port);
    FModel->Create();
}

TModelFixture::~TModelFixture()
{
    // Destroy runs first. FDir is declared before FModel, so the model is destroyed before the
    // temporary folder is removed.
    FModel->Destroy();
}

QString TModelFixture::LogText() const
{
    QFile file(FModel->Paths().LogFile());
    // Empty text when the log file does not exist yet or cannot be opened.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}
