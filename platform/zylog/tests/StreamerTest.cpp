/*
 * Checks how log records are formatted, filtered, written and captured, and how an INI file sets
 * the minimum level and the output file. Level and output are process-wide settings behind static
 * functions, so the fixture resets them before and after a test and points APPDATA at a private
 * directory. A typical test writes a configuration, runs the set-up, lets records go out of scope
 * so that they are emitted, and then reads back standard error, the log file or a capture. The
 * order matters: a redirection or capture must be in place before the record it is to see is
 * destroyed.
 */
#include "zylog/Streamer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using ZyLog::Streamer;

namespace {

// A file that cannot be opened gives the same empty string as an empty file, so callers cannot
// tell the two apart.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The final newline adds no empty entry: "a\nb\n" gives two lines, and so does "a\nb". The size of
// the result is therefore the number of records written.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// A private APPDATA with a logging configuration in the application's place.
class LoggingSetup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The settings are static and outlive a test, so whatever an earlier test in this process
        // configured has to go first.
        Streamer::resetToDefaults();
        // Process id plus test name keeps test processes running at the same time, and the tests
        // within one process, out of each other's directories.
        mDir = fs::temp_directory_path() / ("zylog_test_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that ended without TearDown may have left a directory
        // of this name behind.
        fs::remove_all(mDir);
        fs::create_directories(mDir / "ZynteraLocal");
        const char* old = std::getenv("APPDATA");
        // Copied at once, because the pointer from getenv may no longer be valid after the setenv
        // below.
        mOldAppData = old ? old : "";
        // Kept apart from the value so that TearDown can tell a variable that was unset from one
        // that was set but empty.
        mHadAppData = old != nullptr;
        ::setenv("APPDATA", mDir.c_str(), 1);
    }
    void TearDown() override
    {
        // Runs before the directory is removed, so that logging no longer points at a file inside
        // it.
        Streamer::resetToDefaults();
        if (mHadAppData)
            ::setenv("APPDATA", mOldAppData.c_str(), 1);
        else
            ::unsetenv("APPDATA");
        fs::remove_all(mDir);
    }
    void writeConfig(const std::string& text)
    {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the set-up reads it. Opening truncates, which lets a loop call this again for
        // each case.
        std::ofstream(mDir / "ZynteraLocal" / "zylog_config.ini") << text;
    }

    fs::path mDir;
    std::string mOldAppData;
    bool mHadAppData = false;
};

} // namespace

TEST(Streamer, WritesOneLineWithTimeLevelSourceFunctionAndText)
{
    // A record carries time, level, file:line, function and the streamed text on one line.
    Streamer::resetToDefaults();
    testing::internal::CaptureStderr();
    {
        // The inner block destroys the record, and so emits it, before the captured text is
        // fetched.
        Streamer record(2, 42, "main.cpp", "main");
        record << "wxWidgets " << "initialized";
    }
    const std::string out = testing::internal::GetCapturedStderr();
    // regex_match has to cover the whole output, so a second line or any stray text fails the test
    // as well.
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[2\] main\.cpp:42 main: wxWidgets initialized\n)")))
        << out;
}

TEST(Streamer, SourceFilesAreNamedFromTheRepositoryRoot)
{
    // __FILE__ in a record is the path from the repository root, whichever checkout was built,
    // so logs of two checkouts compare line by line.
    Streamer::resetToDefaults();
    testing::internal::CaptureStderr();
    const int line = __LINE__;
    // The unnamed record lives until the end of this statement, so its line is out before the
    // capture is read.
    Streamer(2, line, __FILE__, "fn") << "x";
    const std::string out = testing::internal::GetCapturedStderr();
    // The leading "] " ties the path to the end of the level field; an absolute path that merely
    // ends the same way would not match.
    EXPECT_NE(out.find("] platform/zylog/tests/StreamerTest.cpp:" + std::to_string(line) + " fn: x"), std::string::npos)
        << out;
}

TEST(Streamer, EmitsOnlyWhenDestroyedAndKeepsEmbeddedNewlinesOnOneLine)
{
    Streamer::resetToDefaults();
    testing::internal::CaptureStderr();
    {
        Streamer record(3, 1, "f.cpp", "fn");
        record << "first\nsecond";
        // Fetching the text also ends the redirection, so it is started again below for the line
        // that the destructor writes.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        testing::internal::CaptureStderr();
    }
    const auto out = lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("fn: first second"), std::string::npos);
}

TEST_F(LoggingSetup, ReadsLevelAndFileFromIniUnderAppData)
{
    const fs::path logFile = mDir / "out.log";
    writeConfig("[Logging]\nlevel=3\nfile=" + logFile.string() + "\n");
    Streamer::setup("ApplicationTest", "%APPDATA%/ZynteraLocal/zylog_config.ini");
    EXPECT_EQ(Streamer::minimumLevel(), 3);
    EXPECT_EQ(Streamer::outputFile(), logFile.string());

    { Streamer(2, 1, "a.cpp", "f") << "dropped below the minimum"; }
    { Streamer(4, 2, "a.cpp", "g") << "kept"; }
    // Level 2 is below the configured 3 and leaves no line, while level 4 passes. The file is read
    // while logging is still configured, so a line has to be there as soon as its record is
    // destroyed.
    const auto written = lines(readFile(logFile));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NE(written[0].find("[4] a.cpp:2 g: kept"), std::string::npos);
}

TEST_F(LoggingSetup, LevelThatIsNoIntKeepsTheDefaultAndSaysSoInOneRecord)
{
    // Levels beyond the int range (which used to wrap) and texts that are no whole number keep
    // level 0 and are named in the one record of the set-up; the log file is still taken.
    const fs::path logFile = mDir / "out.log";
    // Cut to 32 bits, the first three would become 2, -1998 and 0. The 0 equals the default, so
    // for that one the report alone shows that the text was rejected. 2147483648 is one past the
    // largest int, and the twenty nines exceed 64 bits too.
    for (const char* level : {"4294967298", "4294965298", "-4294967296", "2147483648", "99999999999999999999", "two", "2.5", "3x"})
    {
        SCOPED_TRACE(level);
        Streamer::resetToDefaults();
        fs::remove(logFile);
        writeConfig(std::string("[Logging]\nlevel=") + level + "\nfile=" + logFile.string() + "\n");
        ZyLog::ScopedCapture capture;
        Streamer::setup("ApplicationTest", "%APPDATA%/ZynteraLocal/zylog_config.ini");
        EXPECT_EQ(Streamer::minimumLevel(), 0);
        EXPECT_EQ(Streamer::outputFile(), logFile.string());
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].function, "setup");
        EXPECT_NE(records[0].text.find(std::string("\"") + level + "\""), std::string::npos) << records[0].text;
    }
    // The two ends of the int range are still accepted, as are blanks around the number.
    for (const char* level : {"2147483647", "-2147483648", " 4 "})
    {
        SCOPED_TRACE(level);
        Streamer::resetToDefaults();
        writeConfig(std::string("[Logging]\nlevel=") + level + "\n");
        ZyLog::ScopedCapture capture;
        Streamer::setup("ApplicationTest", "%APPDATA%/ZynteraLocal/zylog_config.ini");
        // stoi skips leading blanks and stops at the first character after the digits, so " 4 "
        // gives 4 here as well.
        EXPECT_EQ(Streamer::minimumLevel(), std::stoi(level));
        EXPECT_TRUE(capture.records().empty());
    }
}

TEST_F(LoggingSetup, InlineCommentsEndTheValueOnlyAfterABlank)
{
    // A ';' or '#' after a blank starts a comment; one inside a word or inside quotes is text.
    const std::string dir = mDir.string();
    struct Case
    {
        std::string lines;
        int level;
        std::string file;
    };
    // In "/a#b;c.log" neither sign follows a blank, so the whole text is the name. In the quoted
    // case " ; " stays in the name and the quotes go. For "file=   ; ..." the blanks after the
    // equals sign are enough to start the comment, which leaves the value empty.
    const Case cases[] = {
        {"level=2   ; records below this level are dropped\n", 2, ""},
        {"level=3\t# tab before the hash\n", 3, ""},
        {"level = 4 ;\n", 4, ""},
        {"file=" + dir + "/a.log   ; appended to\n", 0, dir + "/a.log"},
        {"file=" + dir + "/a#b;c.log\n", 0, dir + "/a#b;c.log"},
        {"file=\"" + dir + "/a ; b.log\"   ; quoted\n", 0, dir + "/a ; b.log"},
        {"file=   ; no file: standard error\n", 0, ""},
        {"; a comment line\n# another\nlevel=5\n", 5, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.lines);
        Streamer::resetToDefaults();
        // The group line carries a comment too, so each case also needs the header to be
        // recognised with text after it.
        writeConfig("[Logging]   ; the group\n" + c.lines);
        // Both checks are needed: once a case has set a log file, a report could land there and
        // leave standard error empty, but the capture would still hold it.
        ZyLog::ScopedCapture capture;
        testing::internal::CaptureStderr();
        Streamer::setup("ApplicationTest", "%APPDATA%/ZynteraLocal/zylog_config.ini");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(Streamer::minimumLevel(), c.level);
        EXPECT_EQ(Streamer::outputFile(), c.file);
        EXPECT_TRUE(capture.records().empty());
    }
}

TEST_F(LoggingSetup, TheReadmeExampleConfiguresAsItsCommentsSay)
{
    // The INI block of the README's logging section, copied as it stands, sets level 2 and
    // a log file under %APPDATA%, with nothing to report.
    std::ifstream readme(SPH_README_PATH);
    ASSERT_TRUE(readme.good()) << SPH_README_PATH;
    std::string block;
    bool inBlock = false;
    for (std::string line; std::getline(readme, line);)
    {
        // rfind with position 0 tests whether the line starts with the fence. The closing fence is
        // tested first and the opening one last, so neither becomes part of the block, and reading
        // stops after the first ini block.
        if (inBlock && line.rfind("```", 0) == 0)
            break;
        if (inBlock)
            block += line + "\n";
        if (line == "```ini")
            inBlock = true;
    }
    ASSERT_NE(block.find("[Logging]"), std::string::npos) << block;
    writeConfig(block);
    ZyLog::ScopedCapture capture;
    Streamer::setup("ApplicationTest", "%APPDATA%/ZynteraLocal/zylog_config.ini");
    // The streamed message is evaluated only when the check fails, so records()[0] is not touched
    // while the list is empty.
    EXPECT_TRUE(capture.records().empty()) << capture.records()[0].text;
    EXPECT_EQ(Streamer::minimumLevel(), 2);
    // The %APPDATA% inside the file value is expanded like the one in the configuration path, here
    // to the private directory.
    EXPECT_EQ(Streamer::outputFile(), (mDir / "ZynteraLocal" / "ApplicationTest.log").string());
}

TEST_F(LoggingSetup, SetupProblemsReachStandardErrorWhateverLevelTheFileSets)
{
    // A level above every record and a file that cannot be opened must not hide the report.
    const fs::path logFile = mDir / "out.log";
    struct Case
    {
        std::string config;
        std::string reported;
    };
    // Reports have level 3, well below the 99 set here. In the first case the log file cannot be
    // opened; in the second it can, and the report must still appear on standard error.
    const Case cases[] = {
        {"[Logging]\nlevel=99\nfile=/nonexistent/x.log\n", "Cannot open log file /nonexistent/x.log"},
        {"[Logging]\nlevel=99\nfile=" + logFile.string() + "\nlvl=4\n", "unknown keys in [Logging] ignored: lvl"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.config);
        Streamer::resetToDefaults();
        writeConfig(c.config);
        testing::internal::CaptureStderr();
        Streamer::setup("ApplicationTest", "%APPDATA%/ZynteraLocal/zylog_config.ini");
        const auto out = lines(testing::internal::GetCapturedStderr());
        ASSERT_EQ(out.size(), 1u);
        EXPECT_NE(out[0].find("[3] "), std::string::npos) << out[0];
        EXPECT_NE(out[0].find(c.reported), std::string::npos) << out[0];
        EXPECT_EQ(Streamer::minimumLevel(), 99);
    }
    // The log file took level 99, so the level-3 report is not repeated there.
    EXPECT_EQ(readFile(logFile), "");
}

TEST_F(LoggingSetup, UnknownKeysAndAMissingGroupAreNamedInOneRecord)
{
    struct Case
    {
        std::string config;
        std::string reported; // empty: nothing to report
        int level;
    };
    // Unknown keys are listed by name, not in file order: lvl comes before colour in the file but
    // after it in the report. Keys in other groups are not reported, and a level outside [Logging]
    // has no effect.
    const Case cases[] = {
        {"[Logging]\nlvl=4\n", "unknown keys in [Logging] ignored: lvl", 0},
        {"[Logging]\nlevel=4\nlvl=5\ncolour=red\n", "unknown keys in [Logging] ignored: colour, lvl", 4},
        {"level=4\n", "no [Logging] group", 0},
        {"[Logs]\nlevel=4\n", "no [Logging] group", 0},
        {"", "no [Logging] group", 0},
        {"[Logging]\nlevel=abc\nlvl=1\n", "level \"abc\" is no whole number", 0},
        // wxFileConfig matches names regardless of case, so these are no unknown keys.
        {"[logging]\nLevel=4\nFILE=\n", "", 4},
        {"[Logging]\nlevel=4\n[Other]\nkey=1\n", "", 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.config);
        Streamer::resetToDefaults();
        writeConfig(c.config);
        ZyLog::ScopedCapture capture;
        testing::internal::CaptureStderr();
        Streamer::setup("ApplicationTest", "%APPDATA%/ZynteraLocal/zylog_config.ini");
        // The text is discarded; the redirection just keeps expected reports out of the test
        // output, and the checks use the capture.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(Streamer::minimumLevel(), c.level);
        const auto records = capture.records();
        if (c.reported.empty())
        {
            EXPECT_TRUE(records.empty()) << records[0].text;
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 3);
        EXPECT_NE(records[0].text.find(c.reported), std::string::npos) << records[0].text;
    }
}

TEST_F(LoggingSetup, MissingFileKeepsDefaultsAndSaysSoOnce)
{
    testing::internal::CaptureStderr();
    Streamer::setup("ApplicationTest", "%APPDATA%/ZynteraLocal/zylog_config.ini");
    const auto out = lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("not found or unreadable"), std::string::npos);
    // The report names the expanded path, not the one with the placeholder. SetUp creates the
    // directory but no configuration, so nothing has to be deleted here.
    EXPECT_NE(out[0].find((mDir / "ZynteraLocal" / "zylog_config.ini").string()), std::string::npos);
    EXPECT_EQ(Streamer::minimumLevel(), 0);
    EXPECT_EQ(Streamer::outputFile(), "");
}

TEST_F(LoggingSetup, UnreadableConfigurationKeepsDefaults)
{
    // A directory in the file's place cannot be read as a file.
    fs::create_directories(mDir / "ZynteraLocal" / "zylog_config.ini");
    testing::internal::CaptureStderr();
    Streamer::setup("ApplicationTest", "%APPDATA%/ZynteraLocal/zylog_config.ini");
    const auto out = lines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(Streamer::minimumLevel(), 0);
}

TEST_F(LoggingSetup, AppDataFallsBackToXdgConfigHomeThenHomeConfig)
{
    ::unsetenv("APPDATA");
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    // TearDown restores APPDATA but not this variable, so the test keeps its own copy and puts it
    // back at the end.
    const std::string savedXdg = oldXdg ? oldXdg : "";
    ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
    EXPECT_EQ(Streamer::expandPath("%APPDATA%/Z/c.ini"), "/xdg/Z/c.ini");
    ::unsetenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (home)
    {
        EXPECT_EQ(Streamer::expandPath("%APPDATA%/Z/c.ini"), std::string(home) + "/.config/Z/c.ini");
    }
    EXPECT_EQ(Streamer::expandPath("/etc/c.ini"), "/etc/c.ini");
    // The placeholder is replaced at the start of a path; further in, it stays as plain text.
    EXPECT_EQ(Streamer::expandPath("x/%APPDATA%"), "x/%APPDATA%");
    // If the variable was unset before the test, the unsetenv above has already restored that
    // state.
    if (oldXdg)
        ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
}

TEST_F(LoggingSetup, RecordsFromTwoThreadsNeverInterleaveWithinALine)
{
    const fs::path logFile = mDir / "threads.log";
    writeConfig("[Logging]\nfile=" + logFile.string() + "\n");
    Streamer::setup("ApplicationTest", "%APPDATA%/ZynteraLocal/zylog_config.ini");

    // Each thread writes one repeated letter, so a line mixed from both threads, or one cut short,
    // equals neither string.
    const std::string a(200, 'a');
    const std::string b(200, 'b');
    auto writer = [](const std::string& text) {
        for (int i = 0; i < 200; ++i)
            Streamer(2, i, "t.cpp", "writer") << text;
    };
    std::thread first(writer, a);
    std::thread second(writer, b);
    first.join();
    second.join();

    const auto written = lines(readFile(logFile));
    // Two threads with 200 records each: the count shows that no line was lost or split, and the
    // loop below checks the content.
    ASSERT_EQ(written.size(), 400u);
    for (const auto& line : written)
    {
        // 8 is the length of "writer: ", so the text begins right after the function name.
        const auto text = line.substr(line.find("writer: ") + 8);
        EXPECT_TRUE(text == a || text == b) << line;
    }
}

TEST(ScopedCapture, SeesRecordsFromAnyThreadInOrderWhileTheyStillGoToOutput)
{
    // A capture receives level, function and text of every record, including those
    // below the output level, and the line is still written.
    Streamer::resetToDefaults();
    ZyLog::ScopedCapture capture;
    testing::internal::CaptureStderr();
    Streamer(2, 1, "a.cpp", "first") << "one";
    // Joined at once, so "two" is emitted after "one" and the order of the records is fixed
    // although they come from two threads.
    std::thread([] { Streamer(3, 2, "b.cpp", "second") << "two"; }).join();
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("first: one"), std::string::npos);
    EXPECT_NE(out.find("second: two"), std::string::npos);

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, 2);
    EXPECT_EQ(records[0].function, "first");
    EXPECT_EQ(records[0].text, "one");
    EXPECT_EQ(records[1].level, 3);
    EXPECT_EQ(records[1].function, "second");
    EXPECT_EQ(records[1].text, "two");
    EXPECT_EQ(capture.recordsOf("second", 3).size(), 1u);
    // The level-3 record is not returned for level 2, so the argument is not a lower bound.
    EXPECT_TRUE(capture.recordsOf("second", 2).empty());
}

TEST(ScopedCapture, NestedCapturesBothSeeARecordAndAnEndedOneSeesNoMore)
{
    ZyLog::ScopedCapture outer;
    {
        ZyLog::ScopedCapture inner;
        testing::internal::CaptureStderr();
        Streamer(2, 1, "a.cpp", "fn") << "shared";
        testing::internal::GetCapturedStderr();
        // Read before the block ends, since the inner capture is gone after it.
        EXPECT_EQ(inner.records().size(), 1u);
    }
    testing::internal::CaptureStderr();
    Streamer(2, 1, "a.cpp", "fn") << "outer only";
    testing::internal::GetCapturedStderr();
    // The outer capture holds "shared" and "outer only": the inner one neither took the first
    // record away nor stopped the outer one by ending.
    ASSERT_EQ(outer.records().size(), 2u);
    EXPECT_EQ(outer.records()[1].text, "outer only");
}
