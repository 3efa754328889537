// The suite list of the empty-selection refusal stays within its limit, keeps
// the registration order and says how many suites it left out.

#include "suite_command_line/CommandLineCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using SuiteCommandLine::listSuites;

TEST(ListSuites, AsManyAsFitThenHowManyAreLeftOut)
{
    struct Case
    {
        std::vector<std::string> names;
        std::size_t limit;
        const char* expected;
    };
    const Case cases[] = {
        {{}, 200, ""},
        {{"test_LKS70"}, 200, "test_LKS70"},
        // "Alpha, Beta" is 11 characters: exactly at the limit, then one under it.
        {{"Alpha", "Beta"}, 11, "Alpha, Beta"},
        {{"Alpha", "Beta"}, 10, "Alpha and 1 more"},
        // The list stops at the first name that does not fit, so that what it
        // shows is a prefix of the registration order.
        {{"A", "LongerThanFive", "B"}, 5, "A and 2 more"},
        {{"LongerThanFive", "Other"}, 5, "2 with names too long to list"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(listSuites(c.names, c.limit), c.expected) << "limit " << c.limit;
}

TEST(ListSuites, ManySuitesStayWithinTheDefaultLimit)
{
    const std::vector<std::string> names(100, "test_QuiloCommProtocolModule");
    const std::string list = listSuites(names);
    const std::string tail = " and 94 more";
    ASSERT_GE(list.size(), tail.size());
    EXPECT_EQ(list.substr(list.size() - tail.size()), tail);
    EXPECT_LE(list.size() - tail.size(), SuiteCommandLine::SUITE_LIST_LIMIT);
}
