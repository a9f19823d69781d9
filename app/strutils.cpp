/*
 * Text helpers: a strict 32-bit integer parser, ASCII-only case folding and matching, a case-blind
 * replace, HTML escaping and a timestamp format. The comparing helpers go through AsciiSameAt,
 * which folds only A to Z, so accented or other non-ASCII letters never match across case.
 */
#include "app/strutils.h"

#include "app/exception.h"

std::optional<int32_t> TryStrToInt(const QString& text)
{
    const int n = text.size();
    int i = 0;
    // Only spaces are skipped; a tab or any trailing blank makes the text invalid.
    while (i < n && text[i] == QLatin1Char(' '))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    bool hex = false;
    // "0x" needs a character after the 0, so "0" alone stays decimal zero. A prefix with no digits
    // after it, such as "$" or "-0x", gives no value below.
    if (i < n && text[i] == QLatin1Char('$')) {
        hex = true;
        ++i;
    } else if (i + 1 < n && text[i] == QLatin1Char('0')
               && (text[i + 1] == QLatin1Char('x') || text[i + 1] == QLatin1Char('X'))) {
        hex = true;
        i += 2;
    }
    if (i >= n)
        return std::nullopt;

    uint64_t value = 0;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (hex && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (hex && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return std::nullopt;
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
        // Checked after every digit, so the uint64 can never overflow, however long the text is.
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
    }

    if (hex) {
        const auto bits = static_cast<uint32_t>(value);
        // A negative hex value wraps in 32 bits: "-$1" gives 0 - 1 = 0xFFFFFFFF, read as -1, and
        // "-$80000000" gives INT32_MIN.
        return static_cast<int32_t>(negative ? 0u - bits : bits);
    }
    if (negative) {
        // The negative side reaches one further: "-2147483648" passes, while "2147483648" fails
        // below.
        if (value > 0x80000000ull)
            return std::nullopt;
        return static_cast<int32_t>(-static_cast<int64_t>(value));
    }
    if (value > 0x7FFFFFFFull)
        return std::nullopt;
    return static_cast<int32_t>(value);
}

int32_t StrToInt(const QString& text)
{
    if (auto value = TryStrToInt(text))
        return *value;
    throw Exception(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

static char16_t AsciiLowerChar(char16_t c)
{
    // Adds the fixed distance between the upper- and lower-case ASCII letters; every other code
    // unit maps to itself.
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

QString AsciiLower(const QString& text)
{
    QString result = text;
    for (QChar& c : result)
        c = QChar(AsciiLowerChar(c.unicode()));
    return result;
}

static bool AsciiSameAt(const QString& text, qsizetype at, const QString& part)
{
    if (at < 0 || at + part.size() > text.size())
        return false;
    for (qsizetype k = 0; k < part.size(); ++k) {
        if (AsciiLowerChar(text[at + k].unicode()) != AsciiLowerChar(part[k].unicode()))
            return false;
    }
    return true;
}

bool AsciiSameText(const QString& a, const QString& b)
{
    return a.size() == b.size() && AsciiSameAt(a, 0, b);
}

bool AsciiStartsWithNoCase(const QString& text, const QString& prefix)
{
    return AsciiSameAt(text, 0, prefix);
}

QString AsciiReplaceAllNoCase(const QString& text, const QString& from, const QString& to)
{
    if (from.isEmpty())
        return text;
    // Pages are filled for every request: copy the stretches between matches whole.
    const char16_t first = AsciiLowerChar(from[0].unicode());
    const QChar* data = text.constData();
    QString result;
    qsizetype copied = 0, i = 0;
    while (i + from.size() <= text.size()) {
        // The cheap first-character test screens out most positions before the full comparison
        // runs.
        if (AsciiLowerChar(data[i].unicode()) == first && AsciiSameAt(text, i, from)) {
            if (copied == 0)
                result.reserve(text.size() + to.size());
            result.append(data + copied, i - copied);
            result += to;
            // Matches do not overlap: in "aaa" with from "aa", there is one match at 0, and the
            // scan resumes at 2 where no match fits.
            i += from.size();
            copied = i;
        } else {
            ++i;
        }
    }
    // With no match the input itself is returned, and result is never filled.
    if (copied == 0)
        return text;
    result.append(data + copied, text.size() - copied);
    return result;
}

QString HtmlEscape(const QString& text)
{
    QString result;
    result.reserve(text.size());
    for (QChar c : text) {
        switch (c.unicode()) {
        case u'&': result += QLatin1String("&amp;"); break;
        case u'<': result += QLatin1String("&lt;"); break;
        case u'>': result += QLatin1String("&gt;"); break;
        case u'"': result += QLatin1String("&quot;"); break;
        default: result += c;
        }
    }
    return result;
}

QString FormatTimeStamp(const QDateTime& when)
{
    return when.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
}
