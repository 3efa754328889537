#include "core/CoreElement.h"
#include "zylog/Streamer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using CoreUnit::CoreElement;
using CoreUnit::String;

TEST(Attributes, TypedGettersFallBackWhenAbsentOrNotConvertible)
{
    // Absent attributes and texts that do not convert both give the fallback.
    CoreElement element;
    element.setAttribute("count", "12");
    element.setAttribute("bad", "twelve");
    element.setAttribute("ratio", "0.5");
    element.setAttribute("flag", "true");

    EXPECT_EQ(element.getIntAttribute("count", -1), 12);
    EXPECT_EQ(element.getIntAttribute("bad", -1), -1);
    EXPECT_EQ(element.getIntAttribute("missing", -1), -1);
    EXPECT_DOUBLE_EQ(element.getDoubleAttribute("ratio", 9.0), 0.5);
    EXPECT_DOUBLE_EQ(element.getDoubleAttribute("bad", 9.0), 9.0);
    EXPECT_TRUE(element.getBoolAttribute("flag", false));
    EXPECT_TRUE(element.getBoolAttribute("bad", true));
    EXPECT_EQ(element.getAttribute("missing", "fallback"), String("fallback"));
    EXPECT_EQ(element.getAttribute("bad", ""), String("twelve"));
}

TEST(Attributes, ATextThatDoesNotConvertIsReportedOnceWithTheValueUsed)
{
    // Each getter names the attribute, its text and the fallback; asking again for the same text is
    // quiet, a new text is reported again, and texts that convert or are absent say nothing.
    CoreElement element("Distance");
    element.setAttribute("masterid", "five");
    element.setAttribute("offset", "0,2");
    element.setAttribute("invert", "maybe");
    element.setAttribute("good", "12");
    const struct { const char* name; std::function<void()> read; const char* text; } cases[] = {
        {"int", [&] { EXPECT_EQ(element.getIntAttribute("masterid", 4), 4); },
         "Distance: attribute \"masterid\" = \"five\" is not a whole number; using 4"},
        {"double", [&] { EXPECT_EQ(element.getDoubleAttribute("offset", 0.25), 0.25); },
         "Distance: attribute \"offset\" = \"0,2\" is not a decimal number; using 0.25"},
        {"bool", [&] { EXPECT_FALSE(element.getBoolAttribute("invert", false)); },
         "Distance: attribute \"invert\" = \"maybe\" is not true or false; using false"},
    };
    for (const auto& c : cases)
    {
        ZyLog::ScopedCapture capture;
        c.read();
        c.read();
        const auto records = capture.recordsOf("readAttributes", 3);
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0].text, c.text) << c.name;
    }

    ZyLog::ScopedCapture capture;
    element.getIntAttribute("good", 0);
    element.getIntAttribute("missing", 0);
    EXPECT_TRUE(capture.records().empty());
    element.setAttribute("masterid", "six");
    element.getIntAttribute("masterid", 0);
    EXPECT_EQ(capture.recordsOf("readAttributes", 3).size(), 1u);
}

TEST(Attributes, SettersWriteTextAndHonourTheirTrailingArguments)
{
    // The typed setters store text; the trailing arguments as the framework defines them.
    CoreElement element;
    element.setBoolAttribute("enabled", false, false, false);
    element.setIntAttribute("cua_id", 5, 0, 0);
    element.setDoubleAttribute("offset", 0.2, 9, 0.0, 0.0);
    EXPECT_EQ(element.getAttribute("enabled", ""), String("false"));
    EXPECT_EQ(element.getAttribute("cua_id", ""), String("5"));
    EXPECT_EQ(element.getAttribute("offset", ""), String("0.2"));

    element.setIntAttribute("cua_id", 0, 0, 1); // omit when default
    EXPECT_FALSE(element.getAttributeSet().has("cua_id"));
    element.setDoubleAttribute("clamped", 7.5, 3, 0.0, 1.0);
    EXPECT_EQ(element.getAttribute("clamped", ""), String("1"));
}

TEST(Attributes, DoubleSetterWritesOnlyFiniteValues)
{
    // A clamp keeps infinities in range; NaN, and infinities without a clamp, leave the attribute
    // as it was and say so at level 3, so the getter never meets "nan" or "inf".
    CoreElement element;
    element.setDoubleAttribute("clamped", 0.5, 3, 0.0, 1.0);
    element.setDoubleAttribute("free", 2.5, 3, 0.0, 0.0);
    const struct { const char* name; double value; double minimum; double maximum; const char* expected; bool logged; } cases[] = {
        {"clamped", INFINITY, 0.0, 1.0, "1", false},
        {"clamped", -INFINITY, 0.0, 1.0, "0", false},
        {"clamped", NAN, 0.0, 1.0, "0", true},
        {"free", NAN, 0.0, 0.0, "2.5", true},
        {"free", INFINITY, 0.0, 0.0, "2.5", true},
        {"free", -INFINITY, 0.0, 0.0, "2.5", true},
    };
    for (const auto& c : cases)
    {
        ZyLog::ScopedCapture capture;
        element.setDoubleAttribute(c.name, c.value, 3, c.minimum, c.maximum);
        EXPECT_EQ(element.getAttribute(c.name, ""), String(c.expected)) << c.name << " " << c.value;
        EXPECT_EQ(capture.recordsOf("setDoubleAttribute", 3).size(), c.logged ? 1u : 0u) << c.name << " " << c.value;
    }
}

TEST(Attributes, KeepFirstSetOrderAndReplaceInPlace)
{
    // Re-setting an attribute keeps its position, so saved files keep their order.
    CoreElement element;
    element.setAttribute("a", "1");
    element.setAttribute("b", "2");
    element.setAttribute("a", "3");
    const auto& entries = element.getAttributeSet().entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, "a");
    EXPECT_EQ(entries[0].second, String("3"));
    EXPECT_EQ(entries[1].first, "b");
}

TEST(Attributes, TranslatedNameIsTheLabelOrElseTheName)
{
    // The shown name prefers the label.
    CoreElement element(String("distance"));
    EXPECT_EQ(element.getTranslatedName(), String("distance"));
    element.setLabel("Distance sensor");
    EXPECT_EQ(element.getTranslatedName(), String("Distance sensor"));
}
