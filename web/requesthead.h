#pragma once

#include <QByteArray>

#include <cstddef>
#include <optional>
#include <string>

// Walks the received bytes line by line until the empty line that ends the head,
// enforcing the line-length and line-count limits. Lines may end with CR LF or LF.
class THeadScanner {
public:
    enum class TState { NeedMore, Complete, Invalid };

    THeadScanner(std::size_t maxLineLength, int maxHeaderLines)
        : FMaxLineLength(maxLineLength), FMaxHeaderLines(maxHeaderLines)
    {
    }

    // Scans what has arrived so far; call again with the grown data on NeedMore.
    TState Scan(const std::string& data);

    std::string RequestLine;
    std::size_t HeadersStart = 0;
    std::size_t HeadEnd = 0;  // first byte after the empty line

private:
    std::size_t FMaxLineLength;
    int FMaxHeaderLines;
    std::size_t FPos = 0;
    bool FSawRequestLine = false;
    int FHeaderLines = 0;
};

// The request line split at its first and last blank, and the header block in the
// form a strict parser accepts.
struct TRequestHead {
    std::string Method;
    std::string Version;
    QByteArray Target;  // trimmed, as it arrived
    // "X / HTTP/1.1" and the header lines, each ended by CR LF, then the empty line and
    // whatever followed the head: for the field parser, so that targets it would
    // refuse still reach our own routing.
    std::string Normalised;
};

// Splits a head the scanner found complete. Header lines without a colon are dropped
// (continuation lines stay). No value when the request line holds no blank.
std::optional<TRequestHead> SplitRequestHead(const std::string& data, const THeadScanner& scanner);

// Text fit for a status line or header value: control characters, DEL and every byte
// beyond ASCII (of the UTF-8 form) become %XX, so nothing from a request can end the
// line or start a header of its own.
std::string HeaderSafe(const QByteArray& text);
