/*
 * Builds requests from a raw target, looks up headers, decodes query fields once, and sends each
 * response through its sender no more than one time. BodyBytes depends on EffectiveContentType to
 * pick the body's encoding.
 */
#include "web/webrequest.h"

#include "web/requesttarget.h"

#include <strings.h>

TWebRequest TWebRequest::FromTarget(const QString& method, const QByteArray& target,
                                    const QString& remoteAddr)
{
    TWebRequest request;
    request.Method = method;
    request.Target = target;
    request.Version = QStringLiteral("HTTP/1.1");
    const TRequestTarget parsed = ParseRequestTarget(target);
    request.PathInfo = parsed.Path;
    request.RawPath = parsed.RawPath;
    request.Query = parsed.Query;
    request.Host = parsed.AuthorityHost;
    request.RemoteAddr = remoteAddr;
    return request;
}

QString TWebRequest::Header(const std::string& name) const
{
    for (const auto& [key, value] : Headers) {
        // The length check comes first, so a name that is only a prefix, such as "Host" against
        // "Hostname", never matches.
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0)
            return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
    }
    return {};
}

const QStringList& TWebRequest::QueryFields() const
{
    // The cache is set only when decoding returns, so a decode that throws is tried again on the
    // next call.
    if (!FQueryFields)
        FQueryFields = DecodeQueryFields(Query);
    return *FQueryFields;
}

void TWebResponse::SendResponse()
{
    if (FSent)
        return;
    // The flag is set before the hook and sender run, so a nested SendResponse call from either
    // returns early.
    FSent = true;
    if (FBeforeSend)
        FBeforeSend();
    if (FSender)
        FSender(*this);
}

QString TWebResponse::EffectiveContentType() const
{
    // The default applies only when there is a body, so an empty response keeps an empty type.
    if (ContentType.isEmpty() && (!Content.isEmpty() || ContentStream))
        return QStringLiteral("text/html; charset=UTF-8");
    return ContentType;
}

QByteArray TWebResponse::BodyBytes() const
{
    // The stream is used only when Content is empty, so text content takes precedence over it.
    if (Content.isEmpty() && ContentStream)
        return *ContentStream;
    // The bytes follow the declared charset, whether it was set or defaulted: Latin-1 when the
    // type names ISO-8859-1, otherwise UTF-8.
    if (EffectiveContentType().contains(QLatin1String("ISO-8859-1"), Qt::CaseInsensitive))
        return Content.toLatin1();
    return Content.toUtf8();
}
