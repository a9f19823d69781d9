#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

// Reads a signed 32-bit integer the way the operator's settings and the slide number
// have always been read: leading blanks, an optional sign, then decimal digits or
// hexadecimal after "$" or "0x". Hexadecimal covers the full 32 bits (so "$FFFFFFFF"
// is -1); decimal must fit the signed range. Anything else gives no value.
std::optional<int32_t> TryStrToInt(const QString& text);

// As TryStrToInt, raising "'<text>' is not a valid integer value" on failure.
int32_t StrToInt(const QString& text);

// Letters A to Z only; every other character compares and maps as it is.
QString AsciiLower(const QString& text);
bool AsciiSameText(const QString& a, const QString& b);
bool AsciiStartsWithNoCase(const QString& text, const QString& prefix);
// Every occurrence of `from`, found without regard to ASCII letter case, becomes `to`.
QString AsciiReplaceAllNoCase(const QString& text, const QString& from, const QString& to);

// &, <, > and the double quote as character references.
QString HtmlEscape(const QString& text);

// "YYYY-MM-DD hh:nn:ss.zzz" in local time.
QString FormatTimeStamp(const QDateTime& when);
