#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace ZyLog {

struct CapturedRecord;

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
    // A ';' or '#' after a blank starts a comment that runs to the line end.
    // A missing or unreadable file keeps the defaults and is reported in one
    // record. The problems of a file that was read are reported together in
    // one record: a level that is no whole number in the int range (the level
    // stays 0), a log file that cannot be opened, unknown keys in [Logging],
    // no [Logging] group. These records always go to standard error, whatever
    // level the file sets. Never throws.
    static void setup(std::string const& application, std::string const& configFile) noexcept;

    // Expands a leading %APPDATA% as setup() does.
    static std::string expandPath(std::string const& path);

    // Back to the state before any set-up: standard error, every level.
    static void resetToDefaults() noexcept;

    static int minimumLevel() noexcept;
    static std::string outputFile();

private:
    static void emit(const std::string* line, const CapturedRecord& record);
    static void reportSetup(int level, int line, const std::string& text);

    int mLevel;
    int mLine;
    std::string mFile;
    std::string mFunction;
};

// One record as a capture sees it.
struct CapturedRecord
{
    int level = 0;
    std::string function;
    std::string text;
};

// While alive, receives every record, in the order the records are written,
// from any thread, whatever the configured minimum level; the records still go
// to their normal output. Captures nest: each one alive sees every record.
class ScopedCapture
{
public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    std::vector<CapturedRecord> records() const;
    // The records of one function, or of one function and level.
    std::vector<CapturedRecord> recordsOf(const std::string& function) const;
    std::vector<CapturedRecord> recordsOf(const std::string& function, int level) const;
    void clear();

private:
    friend class Streamer;
    void add(const CapturedRecord& record);

    mutable std::mutex mMutex;
    std::vector<CapturedRecord> mRecords;
};

} // namespace ZyLog
