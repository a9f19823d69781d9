/*
 * Finds where a request head ends, splits its request line and rebuilds the header block for a
 * stricter parser, and HeaderSafe escapes text for response lines. THeadScanner::Scan is called
 * again on the growing buffer and keeps its position between calls. SplitRequestHead must get the
 * same buffer only after Scan returned Complete, since it reuses the offsets Scan recorded.
 */
#include "web/requesthead.h"

THeadScanner::TState THeadScanner::Scan(const std::string& data)
{
    while (true) {
        const std::size_t eol = data.find('\n', FPos);
        if (eol == std::string::npos)
            return data.size() - FPos > FMaxLineLength ? TState::Invalid : TState::NeedMore;
        std::size_t length = eol - FPos;
        if (length > 0 && data[eol - 1] == '\r')
            --length;
        if (length > FMaxLineLength)
            return TState::Invalid;
        const std::size_t lineStart = FPos;
        FPos = eol + 1;
        if (!FSawRequestLine) {
            if (length == 0)
                continue;  // blank lines before the request line are skipped
            FSawRequestLine = true;
            RequestLine = data.substr(lineStart, length);
            HeadersStart = FPos;
            continue;
        }
        if (length == 0) {
            HeadEnd = FPos;
            return TState::Complete;
        }
        // Every non-empty line after the request line counts, continuation lines included; with a
        // limit of 100 the 101st fails.
        if (++FHeaderLines > FMaxHeaderLines)
            return TState::Invalid;
    }
}

std::optional<TRequestHead> SplitRequestHead(const std::string& data, const THeadScanner& scanner)
{
    const std::string& line = scanner.RequestLine;
    const std::size_t first = line.find(' ');
    if (first == std::string::npos)
        return std::nullopt;
    const std::size_t last = line.rfind(' ');
    TRequestHead head;
    head.Method = line.substr(0, first);
    head.Version = line.substr(last + 1);
    if (last > first)
        head.Target = QByteArray::fromStdString(line.substr(first + 1, last - first - 1)).trimmed();

    head.Normalised = "X / HTTP/1.1\r\n";
    std::size_t pos = scanner.HeadersStart;
    while (pos < scanner.HeadEnd) {
        // The scan found a newline before HeadEnd, so eol is never npos here.
        const std::size_t eol = data.find('\n', pos);
        std::size_t length = eol - pos;
        if (length > 0 && data[eol - 1] == '\r')
            --length;
        const std::string_view field(data.data() + pos, length);
        pos = eol + 1;
        if (field.empty())
            break;
        const bool continuation = field.front() == ' ' || field.front() == '\t';
        if (!continuation && field.find(':') == std::string_view::npos)
            continue;
        head.Normalised.append(field);
        head.Normalised += "\r\n";
    }
    head.Normalised += "\r\n";
    head.Normalised.append(data, scanner.HeadEnd, std::string::npos);
    return head;
}

std::string HeaderSafe(const QByteArray& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string safe;
    safe.reserve(static_cast<std::size_t>(text.size()));
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // CR (0x0D) becomes "%0D"; the UTF-8 bytes C3 A9 become "%C3%A9".
        if (byte < 0x20 || byte >= 0x7F) {
            safe += '%';
            safe += hex[byte >> 4];
            safe += hex[byte & 0x0F];
        } else {
            safe += c;
        }
    }
    return safe;
}
