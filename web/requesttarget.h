#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// What routing needs from a request target: the decoded path, the raw query text and
// the host named by an absolute target.
struct TRequestTarget {
    QString Path;
    QByteArray RawPath;  // the path before percent-decoding
    QByteArray Query;
    QString AuthorityHost;
};

// Splits a raw request target into path and query. Absolute targets (also those the
// page scripts make by prefixing an apostrophe) lose their scheme and authority, so
// /'http://host:1/meta.html?q=5 routes to /meta.html with q=5.
TRequestTarget ParseRequestTarget(const QByteArray& target);

// Decodes "%XX" (bytes, read as UTF-8) and "%uXXXX" (UTF-16 code units) in a path.
// A "+" stays a "+"; an escape that is not well formed is kept as it stands.
QString DecodePath(const QByteArray& raw);

// Splits a query at every "&" and decodes each non-empty piece into a name=value
// line ("+" is a blank, "%%" a percent sign, "%XX" a byte, bytes read as UTF-8).
// Raises on a malformed "%" escape.
QStringList DecodeQueryFields(const QByteArray& query);

// The value of the first line whose name equals `name` (ASCII letters without regard
// to case), or no value when there is none.
std::optional<QString> QueryFieldValue(const QStringList& fields, const QString& name);
