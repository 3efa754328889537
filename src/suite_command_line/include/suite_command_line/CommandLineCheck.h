#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace SuiteCommandLine {

// Exit code of a run refused for its command line; googletest's verdicts are
// 0 and 1, and a runner whose toolkit does not start returns -1 (255).
constexpr int REFUSED = 2;

// How many characters of suite names the refusal of an empty selection lists.
constexpr std::size_t SUITE_LIST_LIMIT = 200;

// The names, comma-separated, as many as fit in `limit` characters, then how
// many were left out: a list that keeps the refusal one readable line.
std::string listSuites(const std::vector<std::string>& names, std::size_t limit = SUITE_LIST_LIMIT);

// A command line that would make a green run which tested nothing, or
// something other than what was asked, is refused with one line on standard
// error. Built after testing::InitGoogleTest, from what it left in argv.
class CommandLineCheck
{
public:
    CommandLineCheck(int argc, char** argv);

    // Empty when every argument was taken by googletest (or asks for help);
    // otherwise the line naming the first one that was not.
    const std::string& unusedArguments() const { return mUnused; }

    // After the run: empty unless cases are registered and the filter selected
    // none of them; then the line, which names the registered suites so that a
    // misspelt suite can be put right. A shard left empty because there are
    // more shards than selected cases is no mistake, and neither is listing or
    // help.
    std::string emptySelection() const;

private:
    std::string mProgram;
    std::string mUnused;
    bool mHelp = false;
};

} // namespace SuiteCommandLine
