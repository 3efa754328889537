/*
 * Runs the tests between wxWidgets startup and cleanup and returns the outcome as the exit code.
 * That is -1 when wxWidgets does not start, REFUSED when arguments were left unused or a selection
 * came out empty, and otherwise the result of the test run.
 */
#include "suite_command_line/CommandLineCheck.h"
#include "zylog/Streamer.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    int result = -1;
    try
    {
        if (!wxEntryStart(argc, argv))
            return result;
        {
            ZyLog::Streamer log(2, __LINE__, __FILE__, "main");
            log << "wxWidgets initialized";
        }
        testing::InitGoogleTest(&argc, argv);
        // Built after InitGoogleTest, which takes the flags it recognizes out of argv, so the
        // check sees what remains.
        const SuiteCommandLine::CommandLineCheck commandLine(argc, argv);
        if (!commandLine.unusedArguments().empty())
        {
            std::cerr << commandLine.unusedArguments() << std::endl;
            result = SuiteCommandLine::REFUSED;
        }
        else
        {
            result = RUN_ALL_TESTS();
            const std::string emptySelection = commandLine.emptySelection();
            if (!emptySelection.empty())
            {
                std::cerr << emptySelection << std::endl;
                // Replaces the result of the run, even a 0.
                result = SuiteCommandLine::REFUSED;
            }
        }
        {
            ZyLog::Streamer log(2, __LINE__, __FILE__, "main");
            log << "wxWidgets shutting down";
        }
        wxEntryCleanup();
    }
    catch (...)
    {
        std::cout << "# Unknown exception" << std::endl;
    }
    return result;
}
