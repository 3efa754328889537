#include "zylog/Streamer.h"

#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/wfstream.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <limits>
#include <mutex>

namespace ZyLog {
namespace {

struct Sink
{
    std::mutex mutex;
    int minimumLevel = 0;
    std::string application;
    std::string fileName;
    FILE* file = nullptr; // null: standard error
    std::vector<ScopedCapture*> captures;
};

Sink& sink()
{
    static Sink instance;
    return instance;
}

std::string timestamp()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return buffer;
}

// Keeps newlines inside a text from breaking the one-line-per-record rule.
std::string oneLine(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

// A whole decimal number in the int range, blanks around it allowed. Longer
// texts would wrap through a narrower integer.
bool parseLevel(const std::string& text, int& level)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return false;
    const std::size_t last = text.find_last_not_of(" \t");
    const std::string number = text.substr(first, last - first + 1);
    std::size_t i = number[0] == '-' || number[0] == '+' ? 1 : 0;
    if (i == number.size() || number.find_first_not_of("0123456789", i) != std::string::npos)
        return false;
    long long value = 0;
    for (; i < number.size(); ++i)
    {
        value = value * 10 + (number[i] - '0');
        if (value > 2147483648LL)
            return false;
    }
    if (number[0] == '-')
        value = -value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return false;
    level = static_cast<int>(value);
    return true;
}

} // namespace

// Under the sink's lock, so that captures see records in output order and a
// capture being destroyed is never handed a record.
void Streamer::emit(const std::string* line, const CapturedRecord& record)
{
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (ScopedCapture* capture : s.captures)
        capture->add(record);
    if (!line)
        return;
    FILE* out = s.file ? s.file : stderr;
    std::fwrite(line->data(), 1, line->size(), out);
    std::fflush(out);
}

Streamer::Streamer(int level, int line, const char* file, const char* function)
    : mLevel(level), mLine(line), mFile(file ? file : ""), mFunction(function ? function : "")
{
}

Streamer::~Streamer()
{
    try
    {
        const CapturedRecord record{mLevel, mFunction, str()};
        if (mLevel < minimumLevel())
        {
            emit(nullptr, record);
            return;
        }
        const std::string line = timestamp() + " [" + std::to_string(mLevel) + "] " + mFile + ":" +
                                 std::to_string(mLine) + " " + mFunction + ": " + oneLine(record.text) + "\n";
        emit(&line, record);
    }
    catch (...)
    {
        // A log record must never take the caller down.
    }
}

std::string Streamer::expandPath(std::string const& path)
{
    static const std::string token = "%APPDATA%";
    if (path.compare(0, token.size(), token) != 0)
        return path;

    std::string base;
    if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata)
        base = appdata;
    else if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::string(home) + "/.config";
    else
        base = ".config";
    return base + path.substr(token.size());
}

void Streamer::setup(std::string const& application, std::string const& configFile) noexcept
{
    try
    {
        const std::string path = expandPath(configFile);
        Sink& s = sink();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.application = application;
        }

        const wxString wxPath = wxString::FromUTF8(path.c_str());
        wxLogNull quiet; // wx would otherwise report a missing file on its own
        wxFileInputStream input(wxPath);
        if (!wxFileName::FileExists(wxPath) || !input.IsOk())
        {
            Streamer(2, __LINE__, __FILE__, "setup")
                << "Logging configuration " << path << " for " << application
                << " not found or unreadable, using defaults";
            return;
        }

        wxFileConfig config(input);
        // Problems of the configuration, reported together in one record.
        std::string problems;
        int level = 0;
        wxString levelText;
        if (config.Read("Logging/level", &levelText) && !parseLevel(levelText.ToStdString(wxConvUTF8), level))
            problems = "level \"" + levelText.ToStdString(wxConvUTF8) + "\" is no whole number in the int range, keeping level 0";
        wxString file;
        config.Read("Logging/file", &file, wxString());

        FILE* opened = nullptr;
        std::string fileName = file.ToStdString(wxConvUTF8);
        if (!fileName.empty())
        {
            fileName = expandPath(fileName);
            opened = std::fopen(fileName.c_str(), "a");
        }

        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.file)
                std::fclose(s.file);
            s.file = opened;
            s.fileName = opened ? fileName : std::string();
            s.minimumLevel = level;
        }
        if (!fileName.empty() && !opened)
            problems = "Cannot open log file " + fileName + ", writing to standard error" +
                       (problems.empty() ? std::string() : "; " + problems);
        if (!problems.empty())
            Streamer(3, __LINE__, __FILE__, "setup") << "Logging configuration " << path << ": " << problems;
    }
    catch (...)
    {
    }
}

void Streamer::resetToDefaults() noexcept
{
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.file)
        std::fclose(s.file);
    s.file = nullptr;
    s.fileName.clear();
    s.minimumLevel = 0;
    s.application.clear();
}

int Streamer::minimumLevel() noexcept
{
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.minimumLevel;
}

std::string Streamer::outputFile()
{
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.fileName;
}

ScopedCapture::ScopedCapture()
{
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.captures.push_back(this);
}

ScopedCapture::~ScopedCapture()
{
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.captures.erase(std::remove(s.captures.begin(), s.captures.end(), this), s.captures.end());
}

void ScopedCapture::add(const CapturedRecord& record)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.push_back(record);
}

std::vector<CapturedRecord> ScopedCapture::records() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords;
}

std::vector<CapturedRecord> ScopedCapture::recordsOf(const std::string& function) const
{
    std::vector<CapturedRecord> result;
    for (const CapturedRecord& r : records())
        if (r.function == function)
            result.push_back(r);
    return result;
}

std::vector<CapturedRecord> ScopedCapture::recordsOf(const std::string& function, int level) const
{
    std::vector<CapturedRecord> result;
    for (const CapturedRecord& r : recordsOf(function))
        if (r.level == level)
            result.push_back(r);
    return result;
}

void ScopedCapture::clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.clear();
}

} // namespace ZyLog
