#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// The settings file in memory: sections and keys in the order they were created,
// names matched without regard to case, lines without "=" kept as they are. Text is
// written with CR LF in the encoding it was read in (UTF-8 without a mark for a new
// file; UTF-8 or UTF-16 with their mark when the file had one).
class TIniFile {
public:
    enum class TEncoding { Utf8, Utf8Bom, Utf16LE, Utf16BE };

    void Parse(const QByteArray& bytes);
    QByteArray Serialize() const;
    void Clear();

    TEncoding Encoding() const { return FEncoding; }
    bool SectionExists(const QString& section) const;
    std::optional<QString> Value(const QString& section, const QString& key) const;
    // Replaces the key's value in place, or adds the key at the end of its section
    // (and the section at the end of the file).
    void SetValue(const QString& section, const QString& key, const QString& value);
    void RemoveKey(const QString& section, const QString& key);

private:
    struct TLine {
        bool IsKey = false;
        QString Key;
        QString Value;  // for a line without "=": the whole line
    };
    struct TSection {
        QString Name;
        std::vector<TLine> Lines;
    };

    TSection* FindSection(const QString& name);
    const TSection* FindSection(const QString& name) const;

    std::vector<TSection> FSections;
    TEncoding FEncoding = TEncoding::Utf8;
};
