/*
 * Table-driven checks of the string helpers: StrToInt and TryStrToInt read decimal, '$' and '0x'
 * hex, signs and leading blanks; AsciiSameText and AsciiReplaceAllNoCase fold only A to Z;
 * HtmlEscape escapes markup. Each table row runs under SCOPED_TRACE, so a failure names its input.
 */
#include "app/exception.h"
#include "app/strutils.h"

#include <gtest/gtest.h>

TEST(StrToInt, ReadsDecimalHexSignsAndBlanks)
{
    // '$FFFFFFFF' gives -1, so hex is read as 32 bits and kept as their two's complement value.
    // Decimal must fit the int32 range exactly: 2147483647 passes here, and 2147483648 is refused
    // in the next test.
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"9900", 9900},       {"  42", 42},           {"-17", -17},          {"+5", 5},
        {"$FF", 255},         {"0x1f", 31},           {"0X10", 16},          {"-$10", -16},
        {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}, {"$FFFFFFFF", -1},
        {"05", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StrToInt(QString::fromLatin1(c.text)), c.value);
    }
}

TEST(StrToInt, RefusesWhatIsNoIntegerWithTheOperatorMessage)
{
    // Refused here: a trailing blank ('12 '), a bare prefix ('$', '0x'), a blank after the sign, a
    // full-width digit, and values one past either 32-bit bound, including nine hex digits.
    for (const char* text : {"", " ", "abc", "12 ", "1.5", "2147483648", "-2147483649",
                             "$100000000", "$", "0x", "- 5", "９"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(TryStrToInt(QString::fromUtf8(text)).has_value());
    }
    try {
        StrToInt(QStringLiteral("abc"));
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("'abc' is not a valid integer value"));
    }
}

TEST(AsciiText, CaseFoldsOnlyLettersAToZ)
{
    EXPECT_TRUE(AsciiSameText(QStringLiteral("/META.HTML"), QStringLiteral("/meta.html")));
    // É and é lie outside A to Z, so they stay unequal.
    EXPECT_FALSE(AsciiSameText(QStringLiteral("\u00C9"), QStringLiteral("\u00E9")));
    // In '%IN%INX%X%' the partial '%IN' at the start does not match, and the match begins at the
    // fourth character, so '%IN' + '-' + 'X%' gives '%IN-X%'.
    const struct {
        const char16_t* text;
        const char16_t* to;
        const char16_t* expected;
    } cases[] = {
        {u"a%inx%b%Inx%c%INX%", u"7", u"a7b7c7"},
        {u"%INX%%inx%", u"12", u"1212"},          // at both ends, back to back
        {u"%INX%", u"", u""},
        {u"%IN%INX%X%", u"-", u"%IN-X%"},
        {u"no marks here %INX", u"7", u"no marks here %INX"},
        {u"é%inx%é", u"%INX%", u"é%INX%é"},  // the value is not scanned again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.text).toStdString());
        EXPECT_EQ(AsciiReplaceAllNoCase(QString::fromUtf16(c.text), QStringLiteral("%INX%"), QString::fromUtf16(c.to)),
                  QString::fromUtf16(c.expected));
    }
    // The Kelvin sign folds to "k" in Unicode, but must not match an ASCII letter here.
    EXPECT_EQ(AsciiReplaceAllNoCase(QStringLiteral("\u212A"), QStringLiteral("k"), QStringLiteral("x")),
              QStringLiteral("\u212A"));
}

TEST(HtmlEscape, EscapesMarkupCharacters)
{
    EXPECT_EQ(HtmlEscape(QStringLiteral("<b>\"x\" & y</b>")),
              QStringLiteral("&lt;b&gt;&quot;x&quot; &amp; y&lt;/b&gt;"));
}
