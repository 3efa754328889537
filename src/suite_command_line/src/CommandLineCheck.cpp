/*
 * Decides whether a test run tested what its command line asked for, and words the one-line
 * refusal when it did not. The constructor takes the program name, the first leftover argument and
 * any request for help from argv. After the run, emptySelection combines these with googletest's
 * global UnitTest state. For a sharded run it applies the filter again with the matcher below,
 * because googletest's count of cases to run covers only the current shard.
 */
#include "suite_command_line/CommandLineCheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace SuiteCommandLine {
namespace {

bool isHelp(const std::string& arg)
{
    return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?";
}

// The prefixes under which googletest looks for its flags; one it does not
// know makes it print its help and run nothing, with exit code 0.
bool looksLikeGoogleTestFlag(const std::string& arg)
{
    // rfind with position 0 can match only at the start of the argument, so this is a starts-with
    // test.
    for (const char* prefix : {"--gtest_", "-gtest_", "/gtest_", "--gtest-", "-gtest-", "/gtest-"})
        if (arg.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// googletest's wildcard match: '*' any run of characters, '?' any one.
bool matchesPattern(const char* pattern, const char* name)
{
    // Only the latest '*' is remembered. On a mismatch it takes one more character and matching
    // resumes behind it. With "*ab" against "aab", the first 'a' matches but 'b' fails on the
    // second, so the star takes one 'a' and "ab" then matches.
    const char* starPattern = nullptr;
    const char* starName = nullptr;
    while (*name != '\0')
    {
        if (*pattern == '*')
        {
            starPattern = ++pattern;
            starName = name;
        }
        else if (*pattern == '?' || *pattern == *name)
        {
            ++pattern;
            ++name;
        }
        else if (starPattern != nullptr)
        {
            pattern = starPattern;
            name = ++starName;
        }
        else
            return false;
    }
    // The name is used up, so what is left of the pattern may only be stars, which match nothing.
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

bool matchesAny(const std::string& patterns, const std::string& name)
{
    // An empty pattern list yields no item and so matches nothing, which is why a filter without a
    // negative half excludes no case.
    std::istringstream in(patterns);
    std::string pattern;
    while (std::getline(in, pattern, ':'))
        if (matchesPattern(pattern.c_str(), name.c_str()))
            return true;
    return false;
}

// "positive[-negative]", as googletest reads --gtest_filter.
bool filterSelects(const std::string& filter, const std::string& fullName)
{
    const std::size_t dash = filter.find('-');
    std::string positive = filter.substr(0, dash);
    const std::string negative = dash == std::string::npos ? std::string() : filter.substr(dash + 1);
    // "-Slow.*" has nothing before the dash and means everything except Slow.
    if (positive.empty())
        positive = "*";
    return matchesAny(positive, fullName) && !matchesAny(negative, fullName);
}

int environmentNumber(const char* name)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return -1;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Text with trailing characters, such as "4x", and numbers out of range give -1, the same as
    // an unset variable.
    return *end == '\0' && value >= 0 && value <= 1000000 ? static_cast<int>(value) : -1;
}

// Cases that the filter selects across all shards.
int selectedAcrossShards()
{
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    const std::string filter = GTEST_FLAG_GET(filter);
    const bool alsoDisabled = GTEST_FLAG_GET(also_run_disabled_tests);
    int selected = 0;
    for (int s = 0; s < unit.total_test_suite_count(); ++s)
    {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t)
        {
            const testing::TestInfo& info = *suite.GetTestInfo(t);
            const std::string suiteName = info.test_suite_name();
            const std::string caseName = info.name();
            const bool disabled = suiteName.rfind("DISABLED_", 0) == 0 || caseName.rfind("DISABLED_", 0) == 0;
            if ((alsoDisabled || !disabled) && filterSelects(filter, suiteName + "." + caseName))
                ++selected;
        }
    }
    return selected;
}

std::vector<std::string> registeredSuites()
{
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    std::vector<std::string> names;
    for (int s = 0; s < unit.total_test_suite_count(); ++s)
        names.emplace_back(unit.GetTestSuite(s)->name());
    return names;
}

} // namespace

std::string listSuites(const std::vector<std::string>& names, std::size_t limit)
{
    std::string list;
    std::size_t listed = 0;
    for (const std::string& name : names)
    {
        const std::size_t separator = list.empty() ? 0 : 2;
        // The limit covers names and separators but not the closing count. Six names of 28
        // characters take 6 * 28 + 5 * 2 = 178; a seventh would make 208 and is left out at a
        // limit of 200.
        if (list.size() + separator + name.size() > limit)
            break;
        if (separator != 0)
            list += ", ";
        list += name;
        ++listed;
    }
    const std::size_t left = names.size() - listed;
    if (left > 0 && listed == 0)
        list = std::to_string(left) + " with names too long to list";
    else if (left > 0)
        list += " and " + std::to_string(left) + " more";
    return list;
}

CommandLineCheck::CommandLineCheck(int argc, char** argv)
{
    mProgram = argc > 0 && argv[0] != nullptr ? argv[0] : "runner";
    const std::size_t slash = mProgram.rfind('/');
    if (slash != std::string::npos)
        mProgram.erase(0, slash + 1);

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (isHelp(arg))
        {
            mHelp = true;
            continue;
        }
        // The loop goes on after the first stray argument so that a later help request still sets
        // mHelp.
        if (!mUnused.empty())
            continue;
        if (looksLikeGoogleTestFlag(arg))
            mUnused = mProgram + ": unknown googletest flag '" + arg + "' (misspelt?); nothing was run";
        else
            mUnused = mProgram + ": argument '" + arg + "' is not a googletest flag; nothing was run";
    }
}

std::string CommandLineCheck::emptySelection() const
{
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    // googletest marks the cases to run only during the run, so before it this count would be 0
    // whatever the filter.
    if (mHelp || GTEST_FLAG_GET(list_tests) || unit.total_test_count() == 0 || unit.test_to_run_count() > 0)
        return std::string();
    // With 3 selected cases on 8 shards some shards get none, yet the count across shards is 3 and
    // no refusal is due.
    if (environmentNumber("GTEST_TOTAL_SHARDS") > 1 && selectedAcrossShards() > 0)
        return std::string();
    std::ostringstream line;
    line << mProgram << ": the filter '" << GTEST_FLAG_GET(filter) << "' selects none of the "
         << unit.total_test_count() << " registered cases; suites: " << listSuites(registeredSuites());
    return line.str();
}

} // namespace SuiteCommandLine
