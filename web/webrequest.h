#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One HTTP request as the actions see it.
class TWebRequest {
public:
    QString Method;
    QByteArray Target;   // raw request target, as it arrived
    QString Version;
    QString PathInfo;    // routed path, decoded, never holding the query
    QByteArray RawPath;  // the same path before percent-decoding
    QByteArray Query;    // everything after the first "?", unchanged
    QString Host;
    QString RemoteAddr;  // numeric address of the peer
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;

    // Builds a request from the raw target the way the listener does.
    static TWebRequest FromTarget(const QString& method, const QByteArray& target,
                                  const QString& remoteAddr = QStringLiteral("127.0.0.1"));

    // First header with this name (without regard to case), or the empty text.
    QString Header(const std::string& name) const;

    // The query's name=value lines, decoded on first use; raises on a malformed
    // escape every time it is asked.
    const QStringList& QueryFields() const;

private:
    mutable std::optional<QStringList> FQueryFields;
};

// One HTTP response as the actions fill it. Sending goes through the connection that
// carries the request, once.
class TWebResponse {
public:
    using TSender = std::function<void(const TWebResponse&)>;

    int StatusCode = 200;
    QString ReasonPhrase;  // empty: the standard one for the status
    QString Content;
    std::optional<QByteArray> ContentStream;
    QString ContentType;
    std::vector<std::pair<QByteArray, QByteArray>> CustomHeaders;

    void SetSender(TSender sender) { FSender = std::move(sender); }
    // Runs once, when the response is complete and about to go on the wire.
    void SetBeforeSend(std::function<void()> hook) { FBeforeSend = std::move(hook); }
    // Told, on the listener's thread, when the connection fails while the answer is
    // written (the write finishes after SendResponse has returned).
    void SetSendFailed(std::function<void(const QString& message)> report) { FSendFailed = std::move(report); }
    const std::function<void(const QString&)>& SendFailed() const { return FSendFailed; }
    bool Sent() const { return FSent; }
    void SendResponse();

    // What goes on the wire: the content type after defaulting, and the body bytes.
    QString EffectiveContentType() const;
    QByteArray BodyBytes() const;

private:
    TSender FSender;
    std::function<void()> FBeforeSend;
    std::function<void(const QString&)> FSendFailed;
    bool FSent = false;
};
