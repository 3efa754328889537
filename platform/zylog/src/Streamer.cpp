/*
 * Turns the text collected in a Streamer into one log record when that object is destroyed. The
 * destructor passes the record to emit, which hands it to the registered captures and, when its
 * level reaches the minimum, writes it as one line to the log file or to standard error. Output
 * file, minimum level and capture list sit in one process-wide Sink behind a mutex; setup fills it
 * from an INI file, and resetToDefaults undoes that. The mutex is not recursive, so code holding
 * it must not call a function here that locks it again. Without a setup, records from level 0 up
 * go to standard error.
 */
#include "zylog/Streamer.h"

#include "zyclock/TickClock.h"

#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/wfstream.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace ZyLog {
namespace {

// The mutex guards the other fields. The sink owns the open file, which setup and resetToDefaults
// close when they replace it, but not the captures, which add and remove themselves.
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
    // Built on the first call, which C++ makes thread-safe, so code that logs during static
    // initialisation already finds a working sink.
    static Sink instance;
    return instance;
}

std::string timestamp()
{
    // The one wall clock, which a replay in virtual time sets to the log's time.
    const std::uint64_t micros = ZyClock::WallClock::nowMicros();
    // For example, 1736934000123456 microseconds give 1736934000 seconds and 123 milliseconds; the
    // remaining 456 microseconds are cut off, not rounded.
    const auto seconds = static_cast<std::time_t>(micros / 1000000);
    const auto millis = static_cast<long long>(micros / 1000 % 1000);
    std::tm local{};
    // The _r form fills the caller's own struct, so threads that format a time at once do not
    // share a buffer.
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
    // Each line-end character becomes its own blank, so "a\r\nb" turns into "a", two blanks and
    // "b".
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
    // The number has at least one character here, since a text of blanks has already returned. A
    // sign alone leaves i at the end and is refused by the next test.
    std::size_t i = number[0] == '-' || number[0] == '+' ? 1 : 0;
    if (i == number.size() || number.find_first_not_of("0123456789", i) != std::string::npos)
        return false;
    long long value = 0;
    for (; i < number.size(); ++i)
    {
        value = value * 10 + (number[i] - '0');
        // Checked after every digit, so the value cannot overflow however long the text is.
        // 2147483648 itself must pass, because with a minus sign it is the smallest int; without
        // one the range check below refuses it.
        if (value > 2147483648LL)
            return false;
    }
    if (number[0] == '-')
        value = -value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return false;
    // Written only on success, so a caller's preset level survives a text that is refused.
    level = static_cast<int>(value);
    return true;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// One line of an INI file with its inline comment cut off: a ';' or '#' after
// a blank ends the value, as INI users expect (wxFileConfig would keep the
// comment as part of the value). A quoted value keeps what its quotes hold.
std::string withoutInlineComment(const std::string& line)
{
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '[' || line[first] == ';' || line[first] == '#')
        return line; // wxFileConfig reads comments of these lines itself
    const std::size_t equals = line.find('=', first);
    if (equals == std::string::npos)
        return line;
    std::size_t i = line.find_first_not_of(" \t", equals + 1);
    if (i == std::string::npos)
        return line;
    if (line[i] == '"')
    {
        // A backslash skips the character after it, so an escaped quote does not end the value.
        // Without a closing quote, i runs past the end, the search below does nothing and the line
        // is kept whole.
        for (++i; i < line.size() && line[i] != '"'; ++i)
            if (line[i] == '\\')
                ++i;
        ++i;
    }
    for (; i < line.size(); ++i)
    {
        // Looking at i - 1 stays inside the line because i is beyond the equals sign. In "file =
        // a#b ; note" the '#' follows a letter and stays, while the ';' follows a blank, which
        // leaves "file = a#b".
        if ((line[i] == ';' || line[i] == '#') && isBlank(line[i - 1]))
        {
            std::size_t end = i;
            // Drops the blanks before the comment but stops just after the equals sign, so "level
            // = ; note" becomes "level =", a key with an empty value.
            while (end > equals + 1 && isBlank(line[end - 1]))
                --end;
            return line.substr(0, end);
        }
    }
    return line;
}

std::string withoutInlineComments(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size())
    {
        // A last line without a line end is given none, so the line ends stay as they were. In
        // that case start becomes size + 1 below, which ends the loop.
        std::size_t end = text.find('\n', start);
        const bool lastLine = end == std::string::npos;
        if (lastLine)
            end = text.size();
        result += withoutInlineComment(text.substr(start, end - start));
        if (!lastLine)
            result += '\n';
        start = end + 1;
    }
    return result;
}

std::string joined(const std::vector<std::string>& parts, const char* separator)
{
    std::string result;
    for (const std::string& part : parts)
        result += (result.empty() ? "" : separator) + part;
    return result;
}

std::string toUtf8(const wxString& text)
{
    return text.ToStdString(wxConvUTF8);
}

} // namespace

// Under the sink's lock, so that captures see records in output order and a
// capture being destroyed is never handed a record.
void Streamer::emit(const std::string* line, const CapturedRecord& record)
{
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Captures get the record even when line is null, so they also see records below the minimum
    // level. The lock order is the sink's mutex first, then the capture's own inside add; taking
    // them the other way round could deadlock.
    for (ScopedCapture* capture : s.captures)
        capture->add(record);
    if (!line)
        return;
    FILE* out = s.file ? s.file : stderr;
    std::fwrite(line->data(), 1, line->size(), out);
    // Flushed for each record, so that lines do not sit in the stdio buffer if the process dies.
    std::fflush(out);
}

// A null name becomes an empty string, because building a std::string from a null pointer is
// undefined.
Streamer::Streamer(int level, int line, const char* file, const char* function)
    : mLevel(level), mLine(line), mFile(file ? file : ""), mFunction(function ? function : "")
{
}

Streamer::~Streamer()
{
    try
    {
        // Built inside the try block because copying the strings can throw, and an exception that
        // leaves a destructor ends the process.
        const CapturedRecord record{mLevel, mFunction, str()};
        // minimumLevel releases the sink's lock before emit takes it again. A setup on another
        // thread may run in between, so a record can be judged by the old level and written to the
        // new file.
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

// Replaces the token only at the very start of the path and adds no separator. With only HOME set,
// to /home/u, "%APPDATA%/app/log.ini" becomes "/home/u/.config/app/log.ini". A variable that is
// set but empty counts as unset.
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
            // Held only for this assignment, since reportSetup below locks the same mutex.
            std::lock_guard<std::mutex> lock(s.mutex);
            s.application = application;
        }

        const wxString wxPath = wxString::FromUTF8(path.c_str());
        wxLogNull quiet; // wx would otherwise report a missing file on its own
        wxFileInputStream input(wxPath);
        std::string text;
        bool readable = wxFileName::FileExists(wxPath) && input.IsOk();
        char buffer[4096];
        // A read of no bytes is fine only at the end of the file, so an empty file counts as
        // readable. Any other empty read marks the file unreadable, which also ends the loop.
        while (readable && !input.Eof())
        {
            input.Read(buffer, sizeof buffer);
            text.append(buffer, input.LastRead());
            if (input.LastRead() == 0)
                readable = input.Eof();
        }
        if (!readable)
        {
            reportSetup(2, __LINE__, "Logging configuration " + path + " for " + application +
                                         " not found or unreadable, using defaults");
            return;
        }

        text = withoutInlineComments(text);
        // This stream reads from the buffer of text without copying it, so text must stay
        // unchanged until the configuration has been parsed.
        wxMemoryInputStream cleaned(text.data(), text.size());
        wxFileConfig config(cleaned);
        // Problems of the configuration, reported together in one record.
        std::vector<std::string> problems;
        // Asked first: reading a key through its path creates the group.
        const bool hasGroup = config.HasGroup("Logging");
        int level = 0;
        wxString levelText;
        // Read returns false when the key is absent, so a missing level silently stays 0 and only
        // a malformed one is reported.
        if (config.Read("Logging/level", &levelText) && !parseLevel(toUtf8(levelText), level))
            problems.push_back("level \"" + toUtf8(levelText) + "\" is no whole number in the int range, keeping level 0");
        wxString file;
        config.Read("Logging/file", &file, wxString());

        if (!hasGroup)
        {
            problems.push_back("no [Logging] group, nothing set");
        }
        else
        {
            // wxFileConfig matches key names regardless of case.
            std::vector<std::string> unknown;
            config.SetPath("/Logging");
            wxString key;
            long index = 0;
            for (bool more = config.GetFirstEntry(key, index); more; more = config.GetNextEntry(key, index))
                if (!key.IsSameAs("level", false) && !key.IsSameAs("file", false))
                    unknown.push_back(toUtf8(key));
            if (!unknown.empty())
                problems.push_back("unknown keys in [Logging] ignored: " + joined(unknown, ", "));
        }

        // Opened before the lock is taken, so a slow file system does not hold up threads that are
        // logging. Mode "a" keeps what the file already contains.
        FILE* opened = nullptr;
        std::string fileName = toUtf8(file);
        if (!fileName.empty())
        {
            fileName = expandPath(fileName);
            opened = std::fopen(fileName.c_str(), "a");
        }

        // The old file is closed only after the swap. Writers use the pointer under the lock, so
        // once it is replaced none of them can still be writing to the old file.
        FILE* previous = nullptr;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            previous = s.file;
            s.file = opened;
            // Left empty when opening failed, so that outputFile names a file only while one is in
            // use.
            s.fileName = opened ? fileName : std::string();
            s.minimumLevel = level;
        }
        if (previous)
            std::fclose(previous);
        // Put in front so that it leads the joined message. The report comes after the swap and
        // therefore follows the new file and level.
        if (!fileName.empty() && !opened)
            problems.insert(problems.begin(), "Cannot open log file " + fileName + ", writing to standard error");
        if (!problems.empty())
            reportSetup(3, __LINE__, "Logging configuration " + path + ": " + joined(problems, "; "));
    }
    catch (...)
    {
    }
}

// A problem of the set-up must show even when the configuration it reports on
// drops its level or sends records elsewhere: it always goes to standard error,
// and to the log file as well when that file takes its level.
void Streamer::reportSetup(int level, int line, const std::string& text)
{
    // Captures get the text unformatted under the function name "setup", so recordsOf("setup")
    // finds these reports.
    const CapturedRecord record{level, "setup", text};
    const std::string formatted = timestamp() + " [" + std::to_string(level) + "] " + __FILE__ + ":" +
                                  std::to_string(line) + " setup: " + oneLine(text) + "\n";
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (ScopedCapture* capture : s.captures)
        capture->add(record);
    std::fwrite(formatted.data(), 1, formatted.size(), stderr);
    std::fflush(stderr);
    // With a minimum level of 4, a level 3 report goes to standard error alone; with 3 it goes to
    // the file too. The null check keeps it from being written twice when there is no file.
    if (s.file && level >= s.minimumLevel)
    {
        std::fwrite(formatted.data(), 1, formatted.size(), s.file);
        std::fflush(s.file);
    }
}

// Captures stay registered across a reset. The file is closed under the lock, so no writer can
// hold the pointer at that moment.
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

// Returns a copy made under the lock; an empty result means that records go to standard error.
std::string Streamer::outputFile()
{
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.fileName;
}

// The sink keeps this address, so the object must stay where it is until its destructor has run.
ScopedCapture::ScopedCapture()
{
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.captures.push_back(this);
}

ScopedCapture::~ScopedCapture()
{
    Sink& s = sink();
    // Waits for a running emit to finish. The members still exist during this body, so that emit
    // can complete its add.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.captures.erase(std::remove(s.captures.begin(), s.captures.end(), this), s.captures.end());
}

// Uses the capture's own mutex, so that reading or clearing the records does not need the sink's
// lock.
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
    // Walks a snapshot, so the mutex is free while filtering, and records added meanwhile are not
    // in the result.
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

// Empties only what has been collected so far; the capture stays registered and goes on receiving
// records.
void ScopedCapture::clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.clear();
}

} // namespace ZyLog
