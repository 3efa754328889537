#include "zylog/Streamer.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <iostream>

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
        result = RUN_ALL_TESTS();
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
