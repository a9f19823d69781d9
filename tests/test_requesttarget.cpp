/*
 * Tests the request-target parser and the query-field helpers. ParseRequestTarget splits a raw
 * target into a decoded path, a raw query and the host of an absolute form. DecodeQueryFields cuts
 * the query at & and decodes each piece into a name=value line, throwing with a position on bad
 * escapes. QueryFieldValue finds the first field with a given name, ignoring case.
 */
#include "app/exception.h"
#include "web/requesttarget.h"

#include <gtest/gtest.h>

TEST(RequestTarget, SplitsPathAndQueryAsRoutingNeeds)
{
    // The fragment is dropped, but a ? after it still starts the query. %XX is decoded as UTF-8
    // and %uXXXX as a code unit, + stays as it is, and malformed escapes are kept literally. An
    // absolute form, also after a leading /', gives its path and a host without port or user info.
    const struct {
        const char* target;
        const char* path;
        const char* query;
        const char* host;
    } cases[] = {
        {"/", "/", "", ""},
        {"/index.html?q=5", "/index.html", "q=5", ""},
        {"/'http://192.0.2.7:9900/meta.html?q=5", "/meta.html", "q=5", "192.0.2.7"},
        {"/'http://192.0.2.7:9900/x/meta.html", "/x/meta.html", "", "192.0.2.7"},
        {"http://example.test:9900", "/", "", "example.test"},
        {"HTTP://HOST/META.HTML?q=1", "/META.HTML", "q=1", "HOST"},
        {"http://user:pw@[::1]:9900/a?b", "/a", "b", "::1"},
        {"*", "*", "", ""},
        {"*?x", "*", "x", ""},
        {"/a#frag", "/a", "", ""},
        {"/a#frag?q=2", "/a", "q=2", ""},
        {"/a\\b\\c", "/a/b/c", "", ""},
        {"/a\\b:\\c", "/a\\b:/c", "", ""},
        {"/a:\\\\x\\y", "/y", "", "x"},  // becomes /a://x/y, an absolute form
        {"/%41%42", "/AB", "", ""},
        {"/%C3%A9t%C3%A9", "/\u00E9t\u00E9", "", ""},
        {"/%u00e9%U00E9", "/\u00E9\u00E9", "", ""},
        {"/a+b", "/a+b", "", ""},
        {"/%zz%4", "/%zz%4", "", ""},
        {"/meta.html/x", "/meta.html/x", "", ""},
        {"/q?a?b", "/q", "a?b", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const TRequestTarget parsed = ParseRequestTarget(QByteArray(c.target));
        EXPECT_EQ(parsed.Path, QString::fromUtf8(c.path));
        EXPECT_EQ(parsed.Query, QByteArray(c.query));
        EXPECT_EQ(parsed.AuthorityHost, QString::fromUtf8(c.host));
    }
}

TEST(QueryFields, DecodesEachPieceIntoNameValueLines)
{
    EXPECT_EQ(DecodeQueryFields("q=5&a=b+c&%71=1"),
              (QStringList{"q=5", "a=b c", "q=1"}));
    // Empty pieces from leading, doubled or trailing & are dropped.
    EXPECT_EQ(DecodeQueryFields("&&q=1&"), (QStringList{"q=1"}));
    // %% decodes to a single %, and the 20 after it stays as plain text rather than being decoded
    // again.
    EXPECT_EQ(DecodeQueryFields("q=%%20"), (QStringList{"q=%20"}));
    EXPECT_EQ(DecodeQueryFields("a=%C3%A9"), (QStringList{QStringLiteral("a=\u00E9")}));
    // A decoded "&" does not split: pieces are cut before decoding.
    EXPECT_EQ(DecodeQueryFields("a=%26b"), (QStringList{"a=&b"}));
}

TEST(QueryFields, MalformedEscapesFailWithPosition)
{
    // Positions count from 1 within the piece, not the whole query: in "x=1&q=%4" the escape is at
    // 3 of "q=%4". A % with fewer than two characters after it gets the second message.
    const struct {
        const char* query;
        const char* message;
    } cases[] = {
        {"q=%zz", "Invalid URL encoded character (%zz) at position 3"},
        {"q=%4g", "Invalid URL encoded character (%4g) at position 3"},
        // The escape shown is itself a placeholder-like text.
        {"q=%1x", "Invalid URL encoded character (%1x) at position 3"},
        {"a=%2%", "Invalid URL encoded character (%2%) at position 3"},
        {"x=1&q=%4", "Error decoding URL style (%XX) encoded string at position 3"},
        {"q=%", "Error decoding URL style (%XX) encoded string at position 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        try {
            DecodeQueryFields(QByteArray(c.query));
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), QString::fromUtf8(c.message));
        }
    }
}

TEST(QueryFields, LookupTakesFirstMatchingNameWithoutRegardToCase)
{
    // A field without = never matches, while an empty value after = gives an empty string rather
    // than no value.
    const QStringList fields{"x", "Q=7", "q=8", "q"};
    // "Q=7" wins over "q=8" because it is the first match and case is ignored.
    EXPECT_EQ(QueryFieldValue(fields, QStringLiteral("q")), QStringLiteral("7"));
    EXPECT_FALSE(QueryFieldValue(fields, QStringLiteral("x")).has_value());
    EXPECT_EQ(QueryFieldValue(QStringList{"q="}, QStringLiteral("q")), QString());
    EXPECT_FALSE(QueryFieldValue(QStringList{}, QStringLiteral("q")).has_value());
}
