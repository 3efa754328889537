// readme_ini_check FILE: sets the logging up from FILE as the application's
// configuration and fails when the set-up has anything to report.
#include "zylog/Streamer.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: readme_ini_check FILE\n";
        return 2;
    }
    // APPDATA is this program's own empty folder (tests/environment).
    const fs::path folder = fs::path(std::getenv("APPDATA")) / "ZynteraLocal";
    fs::create_directories(folder);
    fs::copy_file(argv[1], folder / "zylog_config.ini", fs::copy_options::overwrite_existing);

    ZyLog::ScopedCapture capture;
    ZyLog::Streamer::setup("ApplicationTest", "%APPDATA%/ZynteraLocal/zylog_config.ini");
    std::cout << "level " << ZyLog::Streamer::minimumLevel() << ", file \"" << ZyLog::Streamer::outputFile()
              << "\"\n";
    ZyLog::Streamer::resetToDefaults();
    return capture.records().empty() ? 0 : 1;
}
