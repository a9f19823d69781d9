/*
 * Turns a raw request target into the decoded path, the raw query and the host of an absolute
 * target, and decodes query text into name=value lines. ParseRequestTarget cuts the query first,
 * then the fragment, folds backslashes, strips any scheme and authority, and hands the path to
 * DecodePath. DecodeQueryFields splits and decodes the query it kept, and QueryFieldValue looks a
 * name up in that result.
 */
#include "web/requesttarget.h"

#include "app/exception.h"
#include "app/strutils.h"

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

TRequestTarget ParseRequestTarget(const QByteArray& target)
{
    TRequestTarget result;
    QByteArray raw = target;
    // The query is cut at the first "?" before the fragment is, so a "#" after it stays in Query.
    const qsizetype question = raw.indexOf('?');
    if (question >= 0) {
        result.Query = raw.mid(question + 1);
        raw.truncate(question);
    }
    // Checked after the query is cut, so "*?x" also becomes the path "*".
    if (raw == "*") {
        result.Path = QStringLiteral("*");
        result.RawPath = raw;
        return result;
    }
    const qsizetype hash = raw.indexOf('#');
    if (hash >= 0)
        raw.truncate(hash);

    qsizetype from = 0;
    const qsizetype colon = raw.indexOf(':');
    if (colon >= 0) {
        from = colon + 1;
        if (raw.mid(from, 2) == "//")
            from += 2;
    }
    for (qsizetype i = from; i < raw.size(); ++i) {
        if (raw[i] == '\\')
            raw[i] = '/';
    }

    const qsizetype scheme = raw.indexOf("://");
    if (scheme >= 0) {
        const qsizetype authorityStart = scheme + 3;
        const qsizetype slash = raw.indexOf('/', authorityStart);
        QByteArray authority = slash >= 0 ? raw.mid(authorityStart, slash - authorityStart)
                                          : raw.mid(authorityStart);
        // The last "@" ends any user part; a bracketed host loses its brackets, any other host its
        // port, so "u@[::1]:8" gives "::1".
        const qsizetype at = authority.lastIndexOf('@');
        if (at >= 0)
            authority = authority.mid(at + 1);
        if (authority.startsWith('[')) {
            const qsizetype close = authority.indexOf(']');
            authority = close >= 0 ? authority.mid(1, close - 1) : authority.mid(1);
        } else {
            const qsizetype portColon = authority.indexOf(':');
            if (portColon >= 0)
                authority.truncate(portColon);
        }
        result.AuthorityHost = QString::fromUtf8(authority);
        // Without a slash after the authority the path is "/".
        raw = QByteArray("/") + (slash >= 0 ? raw.mid(slash + 1) : QByteArray());
    }

    result.RawPath = raw;
    result.Path = DecodePath(raw);
    return result;
}

QString DecodePath(const QByteArray& raw)
{
    QString result;
    QByteArray bytes;
    auto flushBytes = [&] {
        result += QString::fromUtf8(bytes);
        bytes.clear();
    };
    const qsizetype n = raw.size();
    qsizetype i = 0;
    while (i < n) {
        const char c = raw[i];
        if (c == '%') {
            // A %u escape adds one UTF-16 unit, so two in a row can form a surrogate pair; pending
            // bytes are flushed first to keep the order.
            if (i + 5 < n && (raw[i + 1] == 'u' || raw[i + 1] == 'U')) {
                const int d1 = HexValue(raw[i + 2]), d2 = HexValue(raw[i + 3]);
                const int d3 = HexValue(raw[i + 4]), d4 = HexValue(raw[i + 5]);
                if (d1 >= 0 && d2 >= 0 && d3 >= 0 && d4 >= 0) {
                    flushBytes();
                    result += QChar(static_cast<char16_t>((d1 << 12) | (d2 << 8) | (d3 << 4) | d4));
                    i += 6;
                    continue;
                }
            }
            if (i + 2 < n) {
                const int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
                if (hi >= 0 && lo >= 0) {
                    // Bytes are gathered until the next flush, so a multi-byte sequence such as
                    // "%C3%A9" decodes as one character; a malformed escape falls through and is
                    // kept literally.
                    bytes += static_cast<char>((hi << 4) | lo);
                    i += 3;
                    continue;
                }
            }
        }
        bytes += c;
        ++i;
    }
    flushBytes();
    return result;
}

QStringList DecodeQueryFields(const QByteArray& query)
{
    QStringList fields;
    for (const QByteArray& piece : query.split('&')) {
        if (piece.isEmpty())
            continue;
        QByteArray decoded;
        decoded.reserve(piece.size());
        const qsizetype n = piece.size();
        for (qsizetype i = 0; i < n; ++i) {
            const char c = piece[i];
            if (c == '+') {
                decoded += ' ';
            } else if (c == '%') {
                if (i + 1 < n && piece[i + 1] == '%') {
                    decoded += '%';
                    ++i;
                    continue;
                }
                // Positions count from the character after the "%", from 0.
                const qsizetype at = i + 1;
                // Two characters must follow the "%": in "a=%4" i is 2, at is 3 and n is 4, so
                // this raises at position 3.
                if (at + 1 >= n) {
                    throw Exception(QStringLiteral(
                        "Error decoding URL style (%XX) encoded string at position %1").arg(at));
                }
                const int hi = HexValue(piece[at]), lo = HexValue(piece[at + 1]);
                if (hi < 0 || lo < 0) {
                    const QByteArray shown = QByteArray("%") + piece[at] + piece[at + 1];
                    // One pass over both values: the escape itself may hold "%1".
                    throw Exception(QStringLiteral("Invalid URL encoded character (%1) at position %2")
                                        .arg(QString::fromUtf8(shown), QString::number(at)));
                }
                decoded += static_cast<char>((hi << 4) | lo);
                // Leaves i on the second hex digit; the loop's increment steps past it.
                i = at + 1;
            } else {
                decoded += c;
            }
        }
        fields << QString::fromUtf8(decoded);
    }
    return fields;
}

std::optional<QString> QueryFieldValue(const QStringList& fields, const QString& name)
{
    for (const QString& line : fields) {
        // Split at the first "=", so "a=b=c" gives "b=c"; lines without "=" are skipped, and of
        // duplicate names only the first counts.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        if (AsciiSameText(line.left(eq), name))
            return line.mid(eq + 1);
    }
    return std::nullopt;
}
