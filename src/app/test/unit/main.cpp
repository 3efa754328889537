#include <zylog/Streamer.h>

#include <gtest/gtest.h>
#include <wx/init.h>

#include <iostream>

int main(int argc, char** argv)
{
    int result = -1;
    try
    {
        if (!wxEntryStart(argc, argv))
            return -1;

        ZyLog::Streamer::setup("ApplicationTest", "%APPDATA%/ZynteraLocal/zylog_config.ini");
        testing::InitGoogleTest(&argc, argv);
        result = testing::UnitTest::GetInstance()->Run();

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
