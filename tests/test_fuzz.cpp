// Mutated input for the parsers that face the network and the settings file: nothing
// may crash or trip the sanitizers, and each parser keeps the promises its callers
// rely on. Bounded in count and time, seeded, so a failure can be replayed.
#include "app/exception.h"
#include "remote/restdispatcher.h"
#include "settings/inifile.h"
#include "web/requesthead.h"
#include "web/requesttarget.h"

#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

namespace http = boost::beast::http;

// Each fuzz test stops at whichever comes first, 100000 rounds or 3 seconds, so a slow machine
// runs fewer rounds but of the same input sequence.
constexpr int Rounds = 100000;
constexpr auto TimeBudget = std::chrono::seconds(3);

// Fragments the parsers treat specially: whole and broken percent escapes, line ends, URL
// delimiters, invalid or leading UTF-8 bytes, byte order marks, and HTTP framing headers and chunk
// ends.
const char* const Tokens[] = {"%", "%%", "%0", "%0d%0a", "%u", "%uD800", "%C3", "%FF", "\r\n", "\n", "\r",
                              ":", "?", "&", "=", "#", "/", "\\", " ", "\t", "http://", "[::1]", "@",
                              "\xFF", "\xC3", "\xEF\xBB\xBF", "\xFF\xFE", "\0", "[", "]", ";", "datasnap",
                              "Content-Length: ", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", "$", "0x"};

// Turns a seed string into a variant by 1 to 8 random edits; all randomness comes from one
// Mersenne Twister, so a given seed number reproduces the same inputs.
class TMutator {
public:
    explicit TMutator(unsigned seed) : FRandom(seed) {}

    std::string Mutate(const std::string& seed)
    {
        std::string text = seed;
        const int steps = Below(8) + 1;
        for (int i = 0; i < steps; ++i) {
            // at may equal the text's size, so inserts can append; edits that need an existing
            // byte check at < text.size() and do nothing at the end. For a 10-byte text, at ranges
            // over 0 to 10.
            const std::size_t at = text.empty() ? 0 : static_cast<std::size_t>(Below(static_cast<int>(text.size()) + 1));
            switch (Below(5)) {
            case 0:  // flip a byte
                if (at < text.size())
                    text[at] = static_cast<char>(Below(256));
                break;
            case 1:  // drop a run
                if (at < text.size())
                    text.erase(at, static_cast<std::size_t>(Below(8) + 1));
                break;
            case 2:  // a token that parsers look for
                text.insert(at, Tokens[Below(static_cast<int>(std::size(Tokens)))]);
                break;
            case 3:  // repeat a run
                if (at < text.size())
                    text.insert(at, text.substr(at, static_cast<std::size_t>(Below(16) + 1)));
                break;
            default:  // a random byte
                text.insert(at, 1, static_cast<char>(Below(256)));
            }
        }
        return text;
    }

    // Uniform over 0 to n-1; n must be at least 1, which holds for every call here because each
    // passes a positive constant or a size plus one.
    int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(FRandom); }

private:
    std::mt19937 FRandom;
};

// Runs `body` on mutations of the seeds until the rounds or the time run out.
template <class TBody>
void Fuzz(unsigned seed, const std::vector<std::string>& seeds, TBody body)
{
    TMutator mutator(seed);
    const auto deadline = std::chrono::steady_clock::now() + TimeBudget;
    // The deadline is checked before each round, so a round that has started always finishes.
    for (int round = 0; round < Rounds && std::chrono::steady_clock::now() < deadline; ++round) {
        const std::string input = mutator.Mutate(seeds[static_cast<std::size_t>(mutator.Below(static_cast<int>(seeds.size())))]);
        // The trace adds seed and round to any failure message, so the failing input can be
        // rebuilt by replaying the mutator with the same seed up to that round.
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " round " << round);
        body(input);
        // Stops at the first failure, so one bad input doesn't repeat its failure across later
        // rounds.
        if (::testing::Test::HasFailure())
            return;
    }
}

// True only for printable ASCII, 0x20 to 0x7E, so the text holds no control byte or line break
// that could end a header line.
bool HeaderSafeText(const std::string& text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F)
            return false;
    }
    return true;
}

}  // namespace

TEST(Fuzz, RequestHeads)
{
    const std::vector<std::string> seeds = {
        "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET /meta.html?q=5 HTTP/1.0\n\n",
        "POST /datasnap/rest/TServerMethods1/EchoString/x HTTP/1.1\r\nContent-Length: 3\r\nPragma: dssession=1.2.3\r\n\r\nabc",
        "\r\n\r\nHEAD /index1.html HTTP/1.1\r\nX: y\r\n folded\r\nAuthorization: Basic b3A6cHc=\r\n\r\n",
        "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    };
    Fuzz(11, seeds, [](const std::string& input) {
        // Inputs the scanner doesn't finish are skipped, since only a complete head is passed on;
        // the first limit is checked below against the request line's length.
        THeadScanner scanner(256, 16);
        if (scanner.Scan(input) != THeadScanner::TState::Complete)
            return;
        ASSERT_LE(scanner.HeadEnd, input.size());
        ASSERT_LE(scanner.RequestLine.size(), 256u);
        const auto head = SplitRequestHead(input, scanner);
        if (!head)
            return;
        // The field parser sees CR LF lines only, and the body exactly as it came.
        const std::size_t headBytes = head->Normalised.size() - (input.size() - scanner.HeadEnd);
        ASSERT_EQ(head->Normalised.compare(headBytes - 4, 4, "\r\n\r\n"), 0);
        ASSERT_EQ(head->Normalised.substr(headBytes), input.substr(scanner.HeadEnd));
        for (std::size_t i = 0; i < headBytes; ++i) {
            if (head->Normalised[i] == '\n') {
                ASSERT_EQ(head->Normalised[i - 1], '\r');
            }
        }

        // Beast's parser stands in for the field parser the head is handed to; the header limit
        // allows the normalised head plus 64 bytes, and eager parsing consumes body bytes in the
        // same put calls.
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(headBytes + 64));
        parser.body_limit(1 << 16);
        parser.eager(true);
        boost::beast::error_code ec;
        std::size_t used = 0;
        // put may consume only part of the buffer, so it is called again on the rest until it
        // reports an error, finishes, or makes no progress.
        while (!ec && !parser.is_done() && used < head->Normalised.size()) {
            const std::size_t n = parser.put(boost::asio::buffer(head->Normalised.data() + used, head->Normalised.size() - used), ec);
            if (n == 0)
                break;
            used += n;
        }
        // Only a fully parsed header is checked: no field name may contain a colon, which would
        // mean a header line was split in the wrong place.
        if (parser.is_header_done()) {
            for (const auto& field : parser.get())
                ASSERT_TRUE(field.name_string().find(':') == boost::beast::string_view::npos);
        }
    });
}

TEST(Fuzz, TargetsAndQueries)
{
    const std::vector<std::string> seeds = {
        "/meta.html?q=5", "/'http://host:1/meta.html?q=5&x=%41", "/datasnap/rest/TServerMethods1/EchoString/%u00E9?sid=1.2.3",
        "http://[::1]:9900/a%20b#frag?x", "*", "/a\\b/%2e%2e/c?%%=%zz&q=%1x", "/image.jpg?q=-1&q=0x10",
    };
    // Any target, well formed or not, must parse without throwing; only query decoding may throw,
    // and then only Exception with one of two messages.
    Fuzz(23, seeds, [](const std::string& input) {
        const QByteArray raw = QByteArray::fromStdString(input);
        const TRequestTarget target = ParseRequestTarget(raw);
        // The raw path stops before the query, so it never holds '?', and apart from the '*'
        // target it also stops before any fragment.
        ASSERT_FALSE(target.RawPath.contains('?'));
        if (target.Path != QLatin1String("*")) {
            ASSERT_FALSE(target.RawPath.contains('#'));
        }
        (void)DecodePath(raw);
        try {
            const QStringList fields = DecodeQueryFields(target.Query);
            (void)QueryFieldValue(fields, QStringLiteral("q"));
        } catch (const Exception& e) {
            // The message shows the offending escape as it stands, never a placeholder.
            ASSERT_TRUE(e.Message().startsWith(QLatin1String("Invalid URL encoded character (%"))
                        || e.Message().startsWith(QLatin1String("Error decoding URL style (%XX) encoded string at position ")));
            ASSERT_FALSE(e.Message().endsWith(QLatin1String("%2")));
        }
        // What goes back to the client in a status line or a reply body stays inert.
        const QString decoded = DecodePath(raw);
        // HeaderSafe must leave only printable ASCII, whatever bytes the decoded path holds.
        ASSERT_TRUE(HeaderSafeText(HeaderSafe(decoded.toUtf8())));
        // JsonString must escape everything outside ASCII, as well as <, > and &, so the string
        // can sit in an HTML reply as it is.
        const QString json = JsonString(decoded);
        for (const QChar c : json) {
            ASSERT_LT(c.unicode(), 0x80);
            ASSERT_TRUE(c != QLatin1Char('<') && c != QLatin1Char('>') && c != QLatin1Char('&'));
        }
    });
}

TEST(Fuzz, SettingsFile)
{
    // A UTF-16 little-endian file with its byte order mark; the bytes contain NULs, so the string
    // is built from the array's size minus the literal's closing NUL.
    static const char Utf16LeBytes[] = "\xFF\xFE[\0A\0]\0\r\0\n\0x\0=\0y\0";
    const std::string Utf16Le(Utf16LeBytes, sizeof Utf16LeBytes - 1);
    const std::vector<std::string> seeds = {
        "[Form1]\r\nFormVersion=0\r\nedtInterval_Text=6\r\n[Form1\\memoExclude_Lines]\r\nItem0=x\r\nCount=1\r\n",
        "\xEF\xBB\xBF[Form1]\nedtImagesPath_Text=/srv/\xC3\xA9t\xC3\xA9\n; comment\nno equals sign\n",
        Utf16Le,
        "[a]\r[b]\rk = v = w\r\n[ a ]\r\nK=2\r\n",
    };
    // After one round a parsed file's Serialize output must be stable: the second and third writes
    // must match byte for byte, and the encoding found in the original must survive.
    Fuzz(37, seeds, [](const std::string& input) {
        TIniFile ini;
        ini.Parse(QByteArray::fromStdString(input));
        // Once read, a file is written the same however often it is read back (the
        // first reading tidies blanks and control characters at the ends of lines).
        TIniFile again;
        again.Parse(ini.Serialize());
        const QByteArray written = again.Serialize();
        TIniFile third;
        third.Parse(written);
        ASSERT_EQ(third.Serialize(), written);
        ASSERT_EQ(third.Encoding(), ini.Encoding());
        // Lookups of sections and keys ignore letter case: the value set under
        // Form1/edtInterval_Text is read back through lower- and upper-case names.
        ini.SetValue(QStringLiteral("Form1"), QStringLiteral("edtInterval_Text"), QStringLiteral("7"));
        ASSERT_EQ(ini.Value(QStringLiteral("form1"), QStringLiteral("EDTINTERVAL_TEXT")), QStringLiteral("7"));
    });
}
