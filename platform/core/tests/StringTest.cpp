/*
 * Checks that streaming a String into a narrow stream gives UTF-8 bytes and stops at an embedded
 * NUL.
 */
#include "core/String.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using CoreUnit::String;

TEST(String, StreamingWritesUtf8UpToTheFirstNul)
{
    // Into a stringstream the text goes as a NUL-terminated narrow string.
    struct Case
    {
        const char* name;
        wxString text;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", wxString(L"abc"), "abc"},
        {"non-ASCII", wxString(L"Ma\u00df \u00b0"), "Ma\xc3\x9f \xc2\xb0"},
        {"embedded NUL", wxString(L"ab\0cd", 5), "ab"},
        {"leading NUL", wxString(L"\0cd", 3), ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::stringstream stream;
        stream << String(c.text);
        // The bar proves that the stream still takes output after the text, even when a leading
        // NUL leaves just "|".
        stream << "|";
        EXPECT_EQ(stream.str(), c.expected + "|");
    }
}
