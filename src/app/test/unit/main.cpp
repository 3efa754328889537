/*
 * Starts the toolkit and the logging, runs the registered tests and returns their verdict. A
 * command line with leftover arguments is refused before the run, an empty selection after it.
 */
#include <suite_command_line/CommandLineCheck.h>
#include <zylog/Streamer.h>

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
            return -1;

        ZyLog::Streamer::setup("ApplicationTest", "%APPDATA%/ZynteraLocal/zylog_config.ini");
        testing::InitGoogleTest(&argc, argv);
        // Must follow InitGoogleTest, which takes its own flags out of argc and argv; what is left
        // is what this check sees.
        const SuiteCommandLine::CommandLineCheck commandLine(argc, argv);
        if (!commandLine.unusedArguments().empty())
        {
            std::cerr << commandLine.unusedArguments() << std::endl;
            result = SuiteCommandLine::REFUSED;
        }
        else
        {
            result = testing::UnitTest::GetInstance()->Run();
            // Replaces the run's own result, so a run that selected nothing does not count as
            // passed.
            const std::string emptySelection = commandLine.emptySelection();
            if (!emptySelection.empty())
            {
                std::cerr << emptySelection << std::endl;
                result = SuiteCommandLine::REFUSED;
            }
        }

        wxEntryCleanup();
    }
    catch (...)
    {
        // After a finished run only the toolkit's clean-up can have thrown;
        // the run's verdict then still stands.
        std::cout << "# Unknown exception" << std::endl;
    }
    return result;
}
