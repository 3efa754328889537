#pragma once

#include <sstream>
#include <string>

namespace ZyLog {

// One log record. Text is streamed in; the record is written as one line when
// the streamer is destroyed:
//   <yyyy-mm-dd hh:mm:ss.mmm> [<level>] <file>:<line> <function>: <text>
// Records of a level below the configured minimum are dropped. Without set-up,
// records go to standard error and every level is written.
class Streamer : public std::stringstream
{
public:
    Streamer(int level, int line, const char* file, const char* function);
    ~Streamer() override;

    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    // Reads the logging configuration of an application from an INI file.
    // A leading %APPDATA% expands to $APPDATA, else $XDG_CONFIG_HOME, else
    // ~/.config. Keys (section [Logging]):
    //   level = minimum level written (integer, default 0)
    //   file  = output file, appended to (default: standard error)
    // A missing or unreadable file keeps the defaults and is reported in one
    // record. Never throws.
    static void setup(std::string const& application, std::string const& configFile) noexcept;

    // Expands a leading %APPDATA% as setup() does.
    static std::string expandPath(std::string const& path);

    // Back to the state before any set-up: standard error, every level.
    static void resetToDefaults() noexcept;

    static int minimumLevel() noexcept;
    static std::string outputFile();

private:
    int mLevel;
    int mLine;
    std::string mFile;
    std::string mFunction;
};

} // namespace ZyLog
