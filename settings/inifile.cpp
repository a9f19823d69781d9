/*
 * Reads settings text into ordered sections of key lines and plain lines, and writes it back in
 * the encoding it came in. Parse picks the encoding from a leading byte-order mark, folds all line
 * ends to LF, and drops blank lines, ";" comments and anything before the first section header.
 * Serialize writes each section with CR LF and an empty line after it. Every lookup goes through
 * FindSection and a case-insensitive name comparison, and the first match wins.
 */
#include "settings/inifile.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace {

// Blanks and control characters at both ends go.
QString TrimLine(const QString& text)
{
    qsizetype start = 0, end = text.size();
    // Compared as UTF-16 code units, so only characters at or below 0x20 are trimmed; a
    // non-breaking space stays.
    while (start < end && text[start].unicode() <= 0x20)
        ++start;
    while (end > start && text[end - 1].unicode() <= 0x20)
        --end;
    return text.mid(start, end - start);
}

bool SameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

}  // namespace

void TIniFile::Clear()
{
    FSections.clear();
}

void TIniFile::Parse(const QByteArray& bytes)
{
    FSections.clear();
    QString text;
    // The three-byte UTF-8 mark is stripped before decoding, so it never ends up in front of the
    // first line.
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        FEncoding = TEncoding::Utf8Bom;
        text = QString::fromUtf8(bytes.mid(3));
    } else if (bytes.startsWith("\xFF\xFE")) {
        FEncoding = TEncoding::Utf16LE;
        text = QStringDecoder(QStringDecoder::Utf16LE)(bytes.mid(2));
    } else if (bytes.startsWith("\xFE\xFF")) {
        FEncoding = TEncoding::Utf16BE;
        text = QStringDecoder(QStringDecoder::Utf16BE)(bytes.mid(2));
    } else {
        // Without a mark the bytes are read as UTF-8, and the file is written back without one.
        FEncoding = TEncoding::Utf8;
        text = QString::fromUtf8(bytes);
    }

    // CR LF is folded first so that it makes one line end, not a line and an empty one; a lone CR
    // then also ends a line.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    TSection* current = nullptr;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = TrimLine(raw);
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            // The name between the brackets is trimmed, so "[ Main ]" and "[main]" land in the
            // same section.
            const QString name = line.mid(1, line.size() - 2).trimmed();
            // A repeated header continues the earlier section instead of adding a second one.
            current = FindSection(name);
            if (!current) {
                FSections.push_back({name, {}});
                current = &FSections.back();
            }
            continue;
        }
        // Lines before any section header are dropped and not written back.
        if (!current)
            continue;
        // The first "=" splits the line, so "a=b=c" gives key "a" and value "b=c", both trimmed.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // A line without "=" is kept whole as a plain line and written back unchanged.
        if (eq < 0)
            current->Lines.push_back({false, QString(), line});
        else
            current->Lines.push_back({true, line.left(eq).trimmed(), line.mid(eq + 1).trimmed()});
    }
}

QByteArray TIniFile::Serialize() const
{
    QString text;
    for (const TSection& section : FSections) {
        text += QLatin1Char('[') + section.Name + QStringLiteral("]\r\n");
        // Lines are written as they were trimmed on reading; comments and blank lines were already
        // dropped by Parse.
        for (const TLine& line : section.Lines)
            text += (line.IsKey ? line.Key + QLatin1Char('=') + line.Value : line.Value) + QStringLiteral("\r\n");
        // An empty line follows every section, the last one included.
        text += QStringLiteral("\r\n");
    }
    switch (FEncoding) {
    case TEncoding::Utf8Bom:
        return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
    case TEncoding::Utf16LE:
        return QByteArray("\xFF\xFE") + QByteArray(QStringEncoder(QStringEncoder::Utf16LE)(text));
    case TEncoding::Utf16BE:
        return QByteArray("\xFE\xFF") + QByteArray(QStringEncoder(QStringEncoder::Utf16BE)(text));
    // Plain UTF-8 falls through to the unmarked encoding below.
    case TEncoding::Utf8:
        break;
    }
    return text.toUtf8();
}

TIniFile::TSection* TIniFile::FindSection(const QString& name)
{
    for (TSection& section : FSections) {
        if (SameName(section.Name, name))
            return &section;
    }
    return nullptr;
}

const TIniFile::TSection* TIniFile::FindSection(const QString& name) const
{
    // Both overloads share one search; the cast only lets the non-const version run, and nothing
    // is modified.
    return const_cast<TIniFile*>(this)->FindSection(name);
}

bool TIniFile::SectionExists(const QString& section) const
{
    return FindSection(section) != nullptr;
}

std::optional<QString> TIniFile::Value(const QString& section, const QString& key) const
{
    if (const TSection* found = FindSection(section)) {
        for (const TLine& line : found->Lines) {
            if (line.IsKey && SameName(line.Key, key))
                return line.Value;
        }
    }
    return std::nullopt;
}

void TIniFile::SetValue(const QString& section, const QString& key, const QString& value)
{
    TSection* found = FindSection(section);
    if (!found) {
        // A new section keeps the name exactly as this caller spelled it.
        FSections.push_back({section, {}});
        found = &FSections.back();
    }
    for (TLine& line : found->Lines) {
        if (line.IsKey && SameName(line.Key, key)) {
            line.Value = value;
            return;
        }
    }
    // A new key goes after every existing line of its section, plain lines included.
    found->Lines.push_back({true, key, value});
}

void TIniFile::RemoveKey(const QString& section, const QString& key)
{
    if (TSection* found = FindSection(section)) {
        // Every line with a matching key goes, not only the first.
        std::erase_if(found->Lines, [&](const TLine& line) { return line.IsKey && SameName(line.Key, key); });
    }
}

