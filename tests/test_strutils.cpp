#include "app/exception.h"
#include "app/strutils.h"

#include <gtest/gtest.h>

TEST(StrToInt, ReadsDecimalHexSignsAndBlanks)
{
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
    EXPECT_FALSE(AsciiSameText(QStringLiteral("\u00C9"), QStringLiteral("\u00E9")));
    EXPECT_EQ(AsciiReplaceAllNoCase(QStringLiteral("a%inx%b%Inx%c%INX%"), QStringLiteral("%INX%"),
                                    QStringLiteral("7")),
              QStringLiteral("a7b7c7"));
    // The Kelvin sign folds to "k" in Unicode, but must not match an ASCII letter here.
    EXPECT_EQ(AsciiReplaceAllNoCase(QStringLiteral("\u212A"), QStringLiteral("k"), QStringLiteral("x")),
              QStringLiteral("\u212A"));
}

TEST(HtmlEscape, EscapesMarkupCharacters)
{
    EXPECT_EQ(HtmlEscape(QStringLiteral("<b>\"x\" & y</b>")),
              QStringLiteral("&lt;b&gt;&quot;x&quot; &amp; y&lt;/b&gt;"));
}
