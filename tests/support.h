#pragma once

#include "app/form1.h"
#include "web/webmodule.h"

#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>
#include <string>

// A raw HTTP answer as it came off the socket.
struct THttpReply {
    bool Received = false;  // false when the server closed without answering
    std::string Raw;
    int Status = 0;
    std::string StatusLine;
    std::map<std::string, std::string> Headers;  // names in lower case
    std::string Body;
    bool ClosedAfterReply = false;
};

// Sends `request` as it stands to 127.0.0.1 (or ::1) and reads until the server
// closes, at most `timeoutMs`.
THttpReply Exchange(uint16_t port, const std::string& request, int timeoutMs = 5000,
                    bool ipv6 = false, const char* sourceAddress = nullptr);
THttpReply Get(uint16_t port, const std::string& target, const std::string& method = "GET");

// The whole file, or nothing when it cannot be read.
QByteArray ReadAll(const QString& path);

// While alive, no file of this process may grow past `bytes` (a full disk, even for
// root): a write that would cross the limit is cut short, the next one fails.
class TFileSizeLimit {
public:
    explicit TFileSizeLimit(long long bytes);
    ~TFileSizeLimit();

private:
    long long FSoft = 0;
    void (*FHandler)(int) = nullptr;
};

// Polls `condition` every 10 ms until it holds or `timeoutMs` have passed.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 10000);

// A socket connected to 127.0.0.1:port, or -1.
int ConnectLoopback(uint16_t port);
// Whether the server has closed `fd` (end of stream or reset) within `timeoutMs`;
// reads and drops whatever else arrives meanwhile.
bool PeerClosed(int fd, int timeoutMs);

// A loopback port that was free a moment ago.
uint16_t FreePort();

// A model in a temporary program folder, listening on a port the system chose.
class TModelFixture {
public:
    explicit TModelFixture(TForm1::TWebModuleFactory factory = {},
                           const QString& port = QStringLiteral("0"), TServerContainer1* remote = nullptr);
    ~TModelFixture();

    TForm1& Model() { return *FModel; }
    uint16_t Port() const { return FModel->ListenerPort(); }
    QString Folder() const { return FDir.path(); }
    QString LogText() const;

    QStringList Errors;

private:
    QTemporaryDir FDir;
    std::unique_ptr<TForm1> FModel;
};
