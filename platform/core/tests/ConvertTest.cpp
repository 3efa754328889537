#include "core/Convert.h"
#include "zyclock/TickClock.h"

#include <gtest/gtest.h>

using CoreUnit::Convert;
using CoreUnit::String;

TEST(Convert, IntegersConvertOnlyWhenTheWholeTextIsANumber)
{
    // A text converts only when it is a whole number; anything else gives the fallback.
    const struct { const char* text; int expected; } cases[] = {
        {"42", 42}, {" -7 ", -7}, {"+3", 3}, {"0", 0},
        {"", 99}, {"12abc", 99}, {"abc", 99}, {"1.5", 99}, {"99999999999", 99},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Convert::StringToInteger(String(c.text), 99), c.expected) << c.text;
}

TEST(Convert, DoublesUseTheDecimalPointAndFallBack)
{
    // Doubles convert in the C locale and fall back on anything that is not a number.
    EXPECT_DOUBLE_EQ(Convert::StringToDouble("0.25", 1.0), 0.25);
    EXPECT_DOUBLE_EQ(Convert::StringToDouble(" -1e3 ", 1.0), -1000.0);
    EXPECT_DOUBLE_EQ(Convert::StringToDouble("", 1.5), 1.5);
    EXPECT_DOUBLE_EQ(Convert::StringToDouble("0,25", 1.5), 1.5);
    EXPECT_DOUBLE_EQ(Convert::StringToDouble("x", 1.5), 1.5);
}

TEST(Convert, DoublesAcceptOnlyFiniteDecimalText)
{
    // Decimal text in its usual forms converts; hexadecimal, NaN, infinity, out-of-range and
    // partial texts give the fallback.
    const struct { const char* text; double expected; } numbers[] = {
        {"0.25", 0.25}, {" -1e3 ", -1000.0}, {"+2", 2.0}, {".5", 0.5}, {"5.", 5.0}, {"1E2", 100.0},
        {"-0.0", 0.0}, {"1.7976931348623157e308", 1.7976931348623157e308}, {"007", 7.0},
    };
    for (const auto& c : numbers)
        EXPECT_DOUBLE_EQ(Convert::StringToDouble(String(c.text), 9.5), c.expected) << c.text;
    for (const char* text : {"nan", "NAN", "-nan", "nan(1)", "inf", "-Infinity", "0x10", "0x.2", "0X1p3", "1e999",
                             "-1e999", "", "  ", "1.5.2", "1e", "e5", "+", "-", ".", "0,25", "1 2", "1e+", "+-1",
                             "1d", "\t"})
        EXPECT_EQ(Convert::StringToDouble(String(text), 9.5), 9.5) << text;
}

TEST(Convert, BoolsAcceptTheUsualSpellings)
{
    // Bools take true/false, 1/0, yes/no and on/off in any case, else the fallback.
    for (const char* yes : {"true", "TRUE", "1", "yes", "On"})
        EXPECT_TRUE(Convert::StringToBool(yes, false)) << yes;
    for (const char* no : {"false", "0", "No", "off"})
        EXPECT_FALSE(Convert::StringToBool(no, true)) << no;
    EXPECT_TRUE(Convert::StringToBool("maybe", true));
    EXPECT_FALSE(Convert::StringToBool("", false));
}

TEST(Convert, NumbersToTextTrimTrailingZeros)
{
    // Saved doubles carry at most the given decimals and no trailing zeros.
    EXPECT_EQ(Convert::DoubleToString(0.2, 9), String("0.2"));
    EXPECT_EQ(Convert::DoubleToString(0.02, 9), String("0.02"));
    EXPECT_EQ(Convert::DoubleToString(-3.0, 9), String("-3"));
    EXPECT_EQ(Convert::DoubleToString(1.0 / 3.0, 4), String("0.3333"));
    EXPECT_EQ(Convert::DoubleToString(-0.0, 9), String("0"));
    EXPECT_EQ(Convert::IntegerToString(-12), String("-12"));
}

TEST(Convert, TextConversionsKeepNonAsciiText)
{
    // Wide text survives the round trip through UTF-8.
    const String text(L"M\u00e4\u00dfband \u00b0");
    EXPECT_EQ(String(Convert::ToStdString(text)), text);
    EXPECT_EQ(Convert::StringToWX(text), text.wx());
}

TEST(Convert, TickCountIsThePlatformClock)
{
    // The framework's tick is the platform clock, including its manual mode.
    ZyClock::ManualClockScope manual(5000);
    EXPECT_EQ(Convert::GetTickCount(), 5000u);
    ZyClock::TickClock::advance(7);
    EXPECT_EQ(Convert::GetTickCount(), 5007u);
}
