/*
 * Checks the log that writes CAN frames as candump text lines: the line format, rotation,
 * failures, and reading by can-utils and python-can. Frames enter through the SensorManager or
 * directly through a CanBus. The tests then read the file back and compare it with the log's own
 * messages, caught by a ScopedCapture. The log is shared by the whole process, as are the
 * environment, resource limits and signal handlers that some cases change, so a case puts them
 * back before the next one. The closing summary exists only once the log has been closed, by
 * close() or by configuring an empty path.
 */
#include "zysensors/zysensors.h"
#include "zylog/Streamer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace Sensors;

namespace {

// A file that cannot be opened gives an empty list, so a missing log shows up as a wrong line
// count.
std::vector<std::string> readLines(const fs::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Returns the command's standard output. Callers append 2>&1 so that error text is returned too
// and appears in the failed comparison. The exit status is not passed on, and a pipe that cannot
// be started gives an empty string.
std::string run(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r"))
    {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// What python-can's CanutilsLogReader reads from the file, one "<cua> <hex id> <x|s> <hex data>"
// a frame; `out` gets everything it printed. It rejects the whole file for one broken line.
std::vector<std::string> readWithPythonCan(const fs::path& file, std::string& out)
{
    // channel[3:] cuts "can" off "can2" and leaves the adapter number. A frame without data ends
    // in a blank, just as in the expected text of the read-back test.
    const std::string script =
        "import can, sys\n"
        "for m in can.CanutilsLogReader(sys.argv[1]):\n"
        "    print('%d %x %s %s' % (int(m.channel[3:]), m.arbitration_id, 'x' if m.is_extended_id else 's', m.data.hex()))\n";
    const fs::path py = file.string() + ".py";
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before Python starts.
    std::ofstream(py) << script;
    out = run(std::string(SPH_DEBIAN_PYTHON) + " '" + py.string() + "' '" + file.string() + "' 2>&1");
    fs::remove(py);
    std::vector<std::string> frames;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        frames.push_back(line);
    return frames;
}

// A fresh log file per case, switched off again afterwards.
class CanDump : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SensorManager::getInstance()->reset();
        // The process id and the test name keep test processes that run side by side out of each
        // other's file.
        file = fs::temp_directory_path() /
               ("candump_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
        fs::remove(file);
    }
    void TearDown() override
    {
        // Closes the log before its file is removed, also when a failed ASSERT ended the test
        // early. Rotated files have other names and are left to the tests that make them.
        CanDumpLog::configure("");
        SensorManager::getInstance()->reset();
        fs::remove(file);
    }
    fs::path file;
};

// What every consumer must read back: adapter, identifier, extended flag, data.
struct Sent
{
    int cua;
    _TGENERIC_CAN_FRAME frame;
};

// Mixes both identifier kinds with full, one-byte and empty data. Identifier 1 as an extended
// frame checks that the kind survives: it is written 00000001, whereas 001 would read as a
// standard frame.
std::vector<Sent> sampleTraffic()
{
    return {
        {2, makeCanFrame(0x1F10005B, true, {0x02, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x80, 0x3F})},
        {1, makeCanFrame(0x000, false, {0x01, 0x05, 0, 0, 0, 0, 0, 0})},
        {1, makeCanFrame(0x605, false, {0x2F, 0x02, 0x20, 0, 0, 0, 0, 0})},
        {2, makeCanFrame(0x7FF, false, {0xAB})},
        {2, makeCanFrame(0x00000001, true, {})},
    };
}

} // namespace

TEST(CanDumpLine, FormatsIdentifiersDataAndRemoteRequestsAsCandumpDoes)
{
    // Table: identifier width by frame kind, upper-case data pairs, R and its length for a remote request.
    struct Case
    {
        int cua;
        _TGENERIC_CAN_FRAME frame;
        const char* expected;
    } cases[] = {
        {2, makeCanFrame(0x1F10005B, true, {0x02, 0x00, 0x00, 0x0B, 0xAB, 0xCD, 0xEF, 0x01}), "(1736934000.000042) can2 1F10005B#0200000BABCDEF01"},
        {0, makeCanFrame(0x5, false, {0x2F}), "(1736934000.000042) can0 005#2F"},
        {1, makeCanFrame(0x605, false, {}), "(1736934000.000042) can1 605#"},
        {3, makeCanFrame(0x123, false, {}, true), "(1736934000.000042) can3 123#R"},
        {3, makeCanFrame(0x123, false, {0, 0}, true), "(1736934000.000042) can3 123#R2"},
        {3, makeCanFrame(0x1F20005B, true, {0, 0, 0, 0, 0, 0, 0, 0}, true), "(1736934000.000042) can3 1F20005B#R8"},
        {1, makeCanFrame(0x1, true, {0, 0, 0, 0, 0, 0, 0, 0}), "(1736934000.000042) can1 00000001#0000000000000000"},
    };
    // The time splits at a million: 1736934000000042 gives 1736934000 seconds and 42 microseconds,
    // padded to 000042. Standard identifiers get three digits (0x5 becomes 005) and extended ones
    // eight. A remote request shows its length after the R instead of data, and no number when the
    // length is 0.
    for (const Case& c : cases)
        EXPECT_EQ(CanDumpLog::formatLine(1736934000000042ull, c.cua, c.frame), c.expected);
}

TEST_F(CanDump, EveryFrameOnEveryBusIsOneWholeLineEvenFromSeveralThreads)
{
    // Four threads send on two buses; the log holds exactly their frames, each line whole and well formed.
    ASSERT_TRUE(CanDumpLog::configure(file.string()));
    auto* manager = SensorManager::getInstance();
    manager->openBus(1);
    manager->openBus(2);
    constexpr int perThread = 250;
    std::vector<std::thread> senders;
    // t is copied, as the loop goes on changing it. t % 2 puts threads 0 and 2 on bus 1 and
    // threads 1 and 3 on bus 2, so each bus as well as the common file has competing writers.
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([t, manager] {
            for (int i = 0; i < perThread; ++i)
                manager->sendFrame(1 + t % 2, makeCanFrame(0x100 + static_cast<std::uint32_t>(t), false,
                                                    {static_cast<std::uint8_t>(i), 1, 2, 3, 4, 5, 6, 7}));
        });
    for (auto& s : senders)
        s.join();
    // Read while the log is still open: a line has to be in the file once sendFrame() has
    // returned, not just after a close.
    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 4u * perThread);
    // Has to match the full line, so a torn line or two run together fail.
    const std::regex shape(R"(\(\d+\.\d{6}\) can[12] 10[0-3]#[0-9A-F]{16})");
    for (const std::string& line : lines)
        ASSERT_TRUE(std::regex_match(line, shape)) << line;
}

TEST_F(CanDump, AFullFileBecomesTheFirstOlderOneAndTheOldestIsDropped)
{
    // 100 numbered frames into files of 1000 bytes, two older ones kept: the files
    // hold the newest frames in order, each rotation is one record.
    ZyLog::ScopedCapture capture;
    // A line takes 32 bytes here, newline included, so the 32nd brings the file to 1024 bytes and
    // is the first to reach the limit.
    ASSERT_TRUE(CanDumpLog::configure(file.string(), 1000, 2));
    auto* manager = SensorManager::getInstance();
    manager->openBus(1);
    constexpr int kFrames = 100;
    for (int i = 0; i < kFrames; ++i)
        manager->sendFrame(1, makeCanFrame(0x123, false, {static_cast<std::uint8_t>(i)}));
    // Ends the writing before the files are read and produces the summary record checked last.
    CanDumpLog::configure("");

    const fs::path first = file.string() + ".1", second = file.string() + ".2", third = file.string() + ".3";
    ASSERT_TRUE(fs::exists(first));
    ASSERT_TRUE(fs::exists(second));
    EXPECT_FALSE(fs::exists(third));
    const auto older = readLines(second), newer = readLines(first), current = readLines(file);
    const std::size_t lineBytes = newer.front().size() + 1;
    // Rounds up: (1000 + 31) / 32 = 32 lines.
    const std::size_t perFile = (1000 + lineBytes - 1) / lineBytes; // the line that reaches 1000 bytes is the last
    EXPECT_EQ(older.size(), perFile);
    EXPECT_EQ(newer.size(), perFile);
    EXPECT_EQ(fs::file_size(first), perFile * lineBytes);
    // 100 / 32 gives 3 rotations and leaves 4 lines in the current file. The third rotation drops
    // the first 32 frames, so 68 are kept.
    const std::size_t rotations = kFrames / perFile;
    EXPECT_EQ(current.size(), kFrames - rotations * perFile);

    // Joined from oldest to newest, the numbers must run on without a gap. The first one kept is
    // 100 - 68 = 32, so the data go from #20 to #63.
    std::vector<std::string> kept = older;
    kept.insert(kept.end(), newer.begin(), newer.end());
    kept.insert(kept.end(), current.begin(), current.end());
    for (std::size_t i = 0; i < kept.size(); ++i)
    {
        char data[8];
        std::snprintf(data, sizeof data, "#%02X", static_cast<unsigned>(kFrames - kept.size() + i));
        EXPECT_NE(kept[i].find(data), std::string::npos) << i << ": " << kept[i];
    }
    // One record per rotation and the summary: the frames that the dropped files
    // held are counted, so what the kept files hold and what was dropped add up.
    const auto records = capture.recordsOf("CanDumpLog");
    ASSERT_EQ(records.size(), rotations + 1);
    EXPECT_NE(records.front().text.find(file.string() + ".1 to " + file.string() + ".2"), std::string::npos)
        << records.front().text;
    const std::regex droppedHeld(R"(; the dropped file held (\d+) frames, (\d+) dropped in all$)");
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < rotations; ++i)
    {
        std::smatch m;
        // The first two rotations just fill the two places for older files; the third is the first
        // to push a file out.
        if (i < 2)
        {
            EXPECT_NE(records[i].text.find("; no file dropped yet"), std::string::npos) << records[i].text;
            continue;
        }
        ASSERT_TRUE(std::regex_search(records[i].text, m, droppedHeld)) << records[i].text;
        EXPECT_EQ(std::stoul(m[1]), perFile) << records[i].text;
        dropped += perFile;
        EXPECT_EQ(std::stoul(m[2]), dropped) << records[i].text;
    }
    EXPECT_EQ(dropped + kept.size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(records.back().text, "The CAN frame log " + file.string() + " closed after " +
                                       std::to_string(rotations) + " rotations: " + std::to_string(kFrames) +
                                       " frames logged, " + std::to_string(kept.size()) + " in the files kept, " +
                                       std::to_string(dropped) + " in the files dropped");
    fs::remove(first);
    fs::remove(second);
}

TEST_F(CanDump, FilesFromBeforeTheLogOpenedHoldNoneOfItsFrames)
{
    // An older file left by an earlier run is dropped without counting its lines as this log's.
    std::ofstream(file.string() + ".1") << "(1.000000) can1 123#00\n(1.000001) can1 123#01\n";
    ZyLog::ScopedCapture capture;
    ASSERT_TRUE(CanDumpLog::configure(file.string(), 200, 1));
    auto* manager = SensorManager::getInstance();
    manager->openBus(1);
    for (int i = 0; i < 10; ++i) // 32-byte lines: a rotation after the seventh
        manager->sendFrame(1, makeCanFrame(0x123, false, {static_cast<std::uint8_t>(i)}));
    CanDumpLog::configure("");
    const auto records = capture.recordsOf("CanDumpLog");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].text.find("; the dropped file held 0 frames, 0 dropped in all"), std::string::npos)
        << records[0].text;
    EXPECT_NE(records[1].text.find(": 10 frames logged, 10 in the files kept, 0 in the files dropped"),
              std::string::npos)
        << records[1].text;
    fs::remove(file.string() + ".1");
}

TEST_F(CanDump, WithNoOlderFilesAFullFileStartsAgain)
{
    ZyLog::ScopedCapture capture;
    ASSERT_TRUE(CanDumpLog::configure(file.string(), 200, 0));
    auto* manager = SensorManager::getInstance();
    manager->openBus(1);
    for (int i = 0; i < 20; ++i)
        manager->sendFrame(1, makeCanFrame(0x123, false, {static_cast<std::uint8_t>(i)}));
    CanDumpLog::configure("");
    EXPECT_FALSE(fs::exists(file.string() + ".1"));
    // 20 frames make two full files of 7 and a rest of 6, which is 192 bytes and so under the
    // limit.
    EXPECT_LT(fs::file_size(file), 200u);
    // 0x13 is 19, the number of the last frame: the newest one is in the file that was started
    // again.
    EXPECT_NE(readLines(file).back().find("#13"), std::string::npos);
    // Each rotation drops the full file itself: 7 lines of 32 bytes reach 200.
    const auto records = capture.recordsOf("CanDumpLog");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_NE(records[0].text.find("; the dropped file held 7 frames, 7 dropped in all"), std::string::npos)
        << records[0].text;
    EXPECT_NE(records[1].text.find("; the dropped file held 7 frames, 14 dropped in all"), std::string::npos)
        << records[1].text;
    EXPECT_NE(records[2].text.find(" closed after 2 rotations: 20 frames logged, 6 in the files kept, 14 in the files "
                                   "dropped"),
              std::string::npos)
        << records[2].text;
}

TEST_F(CanDump, ARotationThatCannotOpenItsNextFileForWantOfDescriptorsIsReported)
{
    // At the descriptor limit the rotation moves the full file aside and cannot open
    // a new one: one record says so and why, and the bus goes on without a log.
    ZyLog::ScopedCapture capture;
    ASSERT_TRUE(CanDumpLog::configure(file.string(), 200, 1));
    auto* manager = SensorManager::getInstance();
    manager->openBus(1);
    // One rotation that works first: the same path once with descriptors to spare
    // (UBSan's type checks need one the first time).
    for (int i = 0; i < 20; ++i)
        manager->sendFrame(1, makeCanFrame(0x123, false, {static_cast<std::uint8_t>(i)}));
    ASSERT_FALSE(capture.recordsOf("CanDumpLog").empty());
    // Takes out the records of the rotations that worked, so the single record expected below is
    // the failure.
    capture.clear();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // A soft limit of at most 4096 keeps the loop below short on systems that allow very many
    // descriptors.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    // Copies descriptor 0 until dup() fails, so that no number is left for a new file. The log's
    // own file is already open and still takes lines.
    for (int fd; (fd = ::dup(0)) >= 0;)
        fillers.push_back(fd);
    // The file holds 6 lines from before (20 - 14), so the first of these frames fills it and sets
    // off the rotation. The other 19 find no log and must be sent all the same.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(manager->sendFrame(1, makeCanFrame(0x123, false, {static_cast<std::uint8_t>(i)})),
                  CanSendResult::Sent);
    // Descriptors and limit are restored before the checks, so a check that ends the test early
    // does not leave the process without them.
    for (int fd : fillers)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    const auto records = capture.recordsOf("CanDumpLog");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 3);
    EXPECT_EQ(records[0].text, "The CAN frame log " + file.string() +
                                   " reached its size limit and could not rotate: cannot open a new " + file.string() +
                                   ": Too many open files; frames are not logged");
    EXPECT_EQ(CanDumpLog::path(), "");
    // Renaming needs no descriptor, so the lines of the full file survive under .1 although no new
    // file could be opened.
    EXPECT_TRUE(fs::exists(file.string() + ".1"));
    fs::remove(file.string() + ".1");
}

TEST_F(CanDump, RemoteRequestsKeepTheirLengthForPythonCan)
{
    ASSERT_TRUE(CanDumpLog::configure(file.string()));
    auto* manager = SensorManager::getInstance();
    manager->openBus(1);
    manager->sendFrame(1, makeCanFrame(0x123, false, {0, 0, 0}, true));
    manager->sendFrame(1, makeCanFrame(0x124, false, {}, true));
    CanDumpLog::configure("");
    // A script of its own, because the shared reader prints neither the remote flag nor the
    // length.
    const fs::path py = file.string() + ".py";
    std::ofstream(py) << "import can, sys\n"
                         "for m in can.CanutilsLogReader(sys.argv[1]):\n"
                         "    print('%x %s %d' % (m.arbitration_id, m.is_remote_frame, m.dlc))\n";
    const std::string out = run(std::string(SPH_DEBIAN_PYTHON) + " '" + py.string() + "' '" + file.string() + "' 2>&1");
    fs::remove(py);
    // Of the data given to makeCanFrame() only the number of bytes survives in a remote request:
    // three zeros come back as length 3, none as 0.
    EXPECT_EQ(out, "123 True 3\n124 True 0\n");
}

TEST_F(CanDump, AFileThatCannotBeOpenedIsReportedOnceAndTheBusGoesOn)
{
    ZyLog::ScopedCapture capture;
    EXPECT_FALSE(CanDumpLog::configure("/nonexistent-dir/sub/frames.log"));
    EXPECT_EQ(CanDumpLog::path(), "");
    auto* manager = SensorManager::getInstance();
    manager->openBus(1);
    // Three frames and still one record: the failure is reported when the path is configured, and
    // later sends neither report it again nor fail.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(manager->sendFrame(1, makeCanFrame(0x100, false, {1})), CanSendResult::Sent);
    const auto records = capture.recordsOf("CanDumpLog");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 3);
    EXPECT_NE(records[0].text.find("/nonexistent-dir/sub/frames.log"), std::string::npos);
}

TEST_F(CanDump, AFileThatIsRefusedNamesTheCauseAndNeverHoldsTheSender)
{
    // Each refusal is one record with the path and the reason; a FIFO nobody reads must not block.
    const fs::path fifo = file.string() + ".fifo";
    // No reader ever opens this FIFO. On POSIX a blocking open for writing would wait for one and
    // hang the test, while a non-blocking open fails at once.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // strerror() supplies the system's own wording, so those rows do not depend on the C library's
    // text. The other two causes are phrases of the log itself.
    const struct
    {
        std::string path;
        std::string cause;
    } cases[] = {
        {"/nonexistent-dir/sub/frames.log", std::strerror(ENOENT)},
        {fs::temp_directory_path().string(), std::strerror(EISDIR)},
        {"/dev/full", "not a regular file"},
        {fifo.string(), "FIFO that nobody reads"},
    };
    auto* manager = SensorManager::getInstance();
    manager->openBus(1);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        // A new capture for each path, so that the one record per refusal can be counted.
        ZyLog::ScopedCapture capture;
        EXPECT_FALSE(CanDumpLog::open(c.path));
        EXPECT_EQ(CanDumpLog::path(), "");
        EXPECT_EQ(manager->sendFrame(1, makeCanFrame(0x100, false, {1})), CanSendResult::Sent);
        const auto records = capture.recordsOf("CanDumpLog");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0].text.find(c.path + ": "), std::string::npos) << records[0].text;
        EXPECT_NE(records[0].text.find(c.cause), std::string::npos) << records[0].text;
    }
    fs::remove(fifo);
}

TEST_F(CanDump, AFifoWithAReaderGetsTheLinesAndAReaderThatLeavesCostsLinesNotTheProcess)
{
    // A pipe the user named is written without blocking; a broken pipe is a lost line, not SIGPIPE.
    const fs::path fifo = file.string() + ".fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read end is opened first, since a FIFO without a reader is refused. O_NONBLOCK lets this
    // open return before there is a writer.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(CanDumpLog::open(fifo.string()));
    auto* manager = SensorManager::getInstance();
    manager->openBus(1);
    manager->sendFrame(1, makeCanFrame(0x101, false, {1}));
    manager->sendFrame(1, makeCanFrame(0x102, false, {2}));
    char buffer[512] = {};
    // One read is enough, as both lines are in the pipe once sendFrame() has returned. The buffer
    // is zeroed and the read leaves its last byte alone, so the text ends with the null that the
    // regex call needs.
    const ssize_t got = ::read(reader, buffer, sizeof buffer - 1);
    ASSERT_GT(got, 0);
    EXPECT_TRUE(std::regex_match(buffer, std::regex(R"(\(\d+\.\d{6}\) can1 101#01\n\(\d+\.\d{6}\) can1 102#02\n)")))
        << buffer;

    ::close(reader);
    // The only reader is gone now, so a write fails with EPIPE and raises SIGPIPE, whose default
    // action ends the process. The log has to prevent that and count the frame as lost, while the
    // bus still reports Sent.
    ZyLog::ScopedCapture capture;
    EXPECT_EQ(manager->sendFrame(1, makeCanFrame(0x103, false, {3})), CanSendResult::Sent);
    EXPECT_EQ(CanDumpLog::lostFrameCount(), 1u);
    const auto records = capture.recordsOf("CanDumpLog");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].text.find(std::strerror(EPIPE)), std::string::npos) << records[0].text;
    CanDumpLog::close();
    fs::remove(fifo);
}

TEST_F(CanDump, AWriteFailureLosesWholeLinesOnlyAndIsReportedWithItsCauseAndCount)
{
    // The file may not grow past 1000 bytes for a while (as on a full disk): the line that
    // crosses the limit is cut back, later lines are lost and counted, and once there is room
    // again the file goes on with whole lines that python-can reads in full.
    ASSERT_TRUE(CanDumpLog::open(file.string()));
    auto* manager = SensorManager::getInstance();
    manager->openBus(1);
    ZyLog::ScopedCapture capture;

    // Writing past the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with EFBIG instead and the log can handle it.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // A line takes 46 bytes here, so 21 lines (966 bytes) fit and the 22nd crosses the limit. 19
    // of the first 40 frames are lost. With the last 10, written after the limit is lifted, the
    // file has 31 lines.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    for (std::uint8_t i = 0; i < 40; ++i)
        manager->sendFrame(1, makeCanFrame(0x123, false, {i, 1, 2, 3, 4, 5, 6, 7}));
    // The limit goes first and the handler second: while the limit holds, a write could still
    // raise the signal.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
    std::signal(SIGXFSZ, previousHandler);
    for (std::uint8_t i = 40; i < 50; ++i)
        manager->sendFrame(1, makeCanFrame(0x123, false, {i, 1, 2, 3, 4, 5, 6, 7}));

    const auto lines = readLines(file);
    const std::uint64_t lost = CanDumpLog::lostFrameCount();
    EXPECT_GT(lost, 0u);
    // Each of the 50 frames is either a line or counted as lost, here 31 + 19.
    EXPECT_EQ(lines.size() + lost, 50u);
    // The last frame has i = 49 = 0x31, so the line ends in 31 followed by 01 to 07.
    EXPECT_EQ(lines.back().substr(lines.back().size() - 16), "3101020304050607") << "the lines after the failure";
    std::string out;
    // The reader stops at a broken line, so equal counts show that no cut-off piece stayed in the
    // file.
    const auto frames = readWithPythonCan(file, out);
    EXPECT_EQ(frames.size(), lines.size()) << out;

    const auto writeFailures = capture.recordsOf("CanDumpLog");
    ASSERT_EQ(writeFailures.size(), 1u) << "the first failure only";
    EXPECT_NE(writeFailures[0].text.find(std::strerror(EFBIG)), std::string::npos) << writeFailures[0].text;
    // Separates the record of the first failure from the closing one, which carries the total.
    capture.clear();
    CanDumpLog::close();
    const auto closing = capture.recordsOf("CanDumpLog");
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_NE(closing[0].text.find(" " + std::to_string(lost) + " frames could not be written"), std::string::npos)
        << closing[0].text;
}

TEST_F(CanDump, LinesOfAllBusesAreInTimeOrder)
{
    // Four threads on four buses: the time stamps in the file never go backwards.
    ASSERT_TRUE(CanDumpLog::open(file.string()));
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    std::vector<std::shared_ptr<CanBus>> buses;
    // One bus per thread, made without the manager. The threads share no bus, so the order of the
    // lines has to come from the log itself.
    for (int b = 0; b < kThreads; ++b)
        buses.push_back(CanBus::create(b));
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&buses, t] {
            for (int i = 0; i < kPerThread; ++i)
                buses[static_cast<std::size_t>(t)]->send(makeCanFrame(0x200, false, {static_cast<std::uint8_t>(i)}));
        });
    for (auto& s : senders)
        s.join();
    CanDumpLog::close();
    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::size_t backwards = 0;
    // Characters 1 to 17 are ten digits of seconds, the point and six digits of microseconds. As
    // the width is the same in each line, comparing the text compares the times. Equal stamps are
    // allowed.
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (lines[i].substr(1, 17) < lines[i - 1].substr(1, 17))
            ++backwards;
    EXPECT_EQ(backwards, 0u);
}

TEST_F(CanDump, SubscribersGetTheLoggedTimeStampAndTheClockWithoutALog)
{
    // What a subscriber passes on (a socketcand client's time stamp) must match the log line.
    auto bus = CanBus::create(3);
    std::vector<std::uint64_t> seen;
    // Kept in a variable, because the callback stays registered only as long as the subscription
    // object lives.
    const auto subscription = bus->subscribe([&seen](const CanBusFrame& f) { seen.push_back(f.wallMicros); });

    ASSERT_TRUE(CanDumpLog::open(file.string()));
    for (std::uint8_t i = 0; i < 3; ++i)
        bus->send(makeCanFrame(0x300, false, {i}));
    CanDumpLog::close();
    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        const std::uint64_t stamp = seen[i];
        char expected[32];
        // Writes the subscriber's stamp the way a log line does and compares it with the start of
        // that line. Reading the clock once for the log and again for the subscribers could differ
        // by microseconds and fail here.
        std::snprintf(expected, sizeof expected, "(%llu.%06llu)", static_cast<unsigned long long>(stamp / 1000000),
                      static_cast<unsigned long long>(stamp % 1000000));
        EXPECT_EQ(lines[i].substr(0, std::strlen(expected)), expected);
    }

    seen.clear();
    // With the log closed there is no line to compare with, so two readings of the clock bracket
    // the stamp instead.
    const std::uint64_t before = CanDumpLog::nowMicros();
    bus->send(makeCanFrame(0x300, false, {9}));
    const std::uint64_t after = CanDumpLog::nowMicros();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_GE(seen[0], before);
    EXPECT_LE(seen[0], after);
}

TEST_F(CanDump, AFrameWithItsWireTimeIsLoggedAtThatTime)
{
    // A frame read from a real interface is logged when it was on the wire, not when it was read.
    auto bus = CanBus::create(2);
    std::vector<std::uint64_t> seen;
    const auto subscription = bus->subscribe([&seen](const CanBusFrame& f) { seen.push_back(f.wallMicros); });
    ASSERT_TRUE(CanDumpLog::open(file.string()));
    // The last argument is the wire time in microseconds: 1700000000123456 has to appear as
    // 1700000000.123456.
    bus->sendWithoutWaiting(makeCanFrame(0x123, false, {0xAB}), CanBus::newEndpoint(), 1700000000123456u);
    bus->send(makeCanFrame(0x124, false, {}));
    CanDumpLog::close();
    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "(1700000000.123456) can2 123#AB");
    // 19 characters are the whole stamp with its brackets.
    EXPECT_NE(lines[1].substr(0, 19), "(1700000000.123456)") << "the next frame has the clock again";
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], 1700000000123456u);

    // Without a log the subscribers still get the wire time, also while the environment is
    // still to be read (and names no file).
    for (const bool environment : {false, true})
    {
        // The first round runs with the log closed by close(). In the second, useEnvironment()
        // makes the next frame look for a file name first. The given time has to get through on
        // both paths.
        if (environment)
            CanDumpLog::useEnvironment();
        seen.clear();
        bus->sendWithoutWaiting(makeCanFrame(0x125, false, {}), CanBus::newEndpoint(), 1700000000000001u);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], 1700000000000001u) << "environment " << environment;
    }
}

TEST_F(CanDump, CanUtilsAndPythonCanReadBackTheSameFrames)
{
    // The log is accepted by can-utils' log2asc and python-can's reader, which see our identifiers and data.
    ASSERT_TRUE(CanDumpLog::configure(file.string()));
    auto* manager = SensorManager::getInstance();
    const auto traffic = sampleTraffic();
    for (const Sent& s : traffic)
    {
        // The traffic comes back to buses 1 and 2, so openBus() is also called for a bus that is
        // already open.
        manager->openBus(s.cua);
        ASSERT_EQ(manager->sendFrame(s.cua, s.frame), CanSendResult::Sent);
    }
    // Closed before the outside tools read the file.
    CanDumpLog::configure("");

    // Expected, in a neutral text: "<cua> <hex id> <x|s> <hex data>".
    std::vector<std::string> expected;
    for (const Sent& s : traffic)
    {
        char line[64];
        // Leading zeros are left out and the kind goes into the x or s, so the text does not
        // depend on how wide a tool prints identifiers. n marks where the next two digits go.
        int n = std::snprintf(line, sizeof line, "%d %x %s ", s.cua, s.frame.identifier, s.frame.extendedId ? "x" : "s");
        for (unsigned i = 0; i < s.frame.dataLength; ++i)
            n += std::snprintf(line + n, sizeof line - n, "%02x", s.frame.data[i]);
        expected.push_back(line);
    }

    // log2asc numbers the channels by the order of the interfaces given: can0 -> 1, can1 -> 2, can2 -> 3.
    const std::string asc = run("log2asc -I '" + file.string() + "' can0 can1 can2 2>&1");
    std::vector<std::string> fromAsc;
    std::istringstream ascLines(asc);
    // The groups are channel, identifier, x for an extended frame, length and data. Header lines
    // do not match and are skipped. If the tool cannot run, nothing matches and the comparison
    // fails, showing its output.
    const std::regex row(R"(^\s*[\d.]+\s+(\d+)\s+([0-9A-F]+)(x?)\s+Rx\s+d\s+(\d+)((?:\s+[0-9A-F]{2})*)\s*$)");
    for (std::string line; std::getline(ascLines, line);)
    {
        std::smatch m;
        if (!std::regex_match(line, m, row))
            continue;
        // Turns data such as " AB CD" into "abcd", the form used in the expected text.
        std::string data = m[5];
        data.erase(std::remove(data.begin(), data.end(), ' '), data.end());
        for (char& c : data)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        char text[64];
        // Going through a number drops leading zeros: channel 3 with identifier 1 and an x becomes
        // "2 1 x ", where the blank at the end stays because there is no data.
        std::snprintf(text, sizeof text, "%d %lx %s %s", std::stoi(m[1]) - 1, std::stoul(m[2], nullptr, 16),
                      m[3].length() ? "x" : "s", data.c_str());
        fromAsc.push_back(text);
    }
    EXPECT_EQ(fromAsc, expected) << asc;

    std::string out;
    const std::vector<std::string> fromPython = readWithPythonCan(file, out);
    EXPECT_EQ(fromPython, expected) << out;
}

TEST(CanDumpEnvironment, TheVariableNamesTheLogFile)
{
    // Without open() or close(), the first frame opens the file that ZYSENSORS_CANDUMP names.
    const fs::path path = fs::temp_directory_path() / ("candump_environment_" + std::to_string(::getpid()) + ".log");
    fs::remove(path);
    // Set before useEnvironment() and unset after the frame, because the first frame is what reads
    // it.
    ASSERT_EQ(::setenv("ZYSENSORS_CANDUMP", path.c_str(), 1), 0);
    CanDumpLog::useEnvironment();
    auto* manager = SensorManager::getInstance();
    // There is no fixture here, so the test clears the manager itself, before and after.
    manager->reset();
    manager->openBus(4);
    manager->sendFrame(4, makeCanFrame(0x7E5, false, {0x01, 0x02}));
    ::unsetenv("ZYSENSORS_CANDUMP");
    // The path was taken over when the file was opened, so unsetting the variable no longer
    // matters.
    EXPECT_EQ(CanDumpLog::path(), path.string());
    const auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\(\d+\.\d{6}\) can4 7E5#0102)"))) << lines[0];

    CanDumpLog::close();
    manager->sendFrame(4, makeCanFrame(0x7E5, false, {0x03}));
    EXPECT_EQ(readLines(path).size(), 1u) << "closed stays closed";
    manager->reset();
    fs::remove(path);
}

TEST(CanDumpEnvironment, TheVariablesFileRotatesAsTheRigsDoesAtItsOwnSize)
{
    // ZYSENSORS_CANDUMP_MAX_MB sets the size; without it, or with a value out of
    // range (reported with the range), the file is bounded as --candump's is.
    const fs::path path = fs::temp_directory_path() / ("candump_environment_size_" + std::to_string(::getpid()) + ".log");
    const struct
    {
        const char* size; // null: unset
        // The variable counts in millions of bytes: 0.001 gives 1000 and 0 means no limit. 1e-7
        // and 1e-6 lie below the smallest size allowed, so they leave the default like a text that
        // is no number.
        std::uint64_t maxBytes;
        const char* record; // of a refused size
    } cases[] = {
        {nullptr, CanDumpLog::kDefaultMaxBytes, nullptr},
        {"0.001", 1000, nullptr},
        {"0", 0, nullptr},
        {"1e-7", CanDumpLog::kDefaultMaxBytes,
         "ZYSENSORS_CANDUMP_MAX_MB needs 0 (no limit) or a number from 0.001 to 1000000, not '1e-7'; the CAN frame "
         "log rotates at 100000000 bytes"},
        {"1e-6", CanDumpLog::kDefaultMaxBytes, "not '1e-6'"},
        {"lots", CanDumpLog::kDefaultMaxBytes, "not 'lots'"},
    };
    auto* manager = SensorManager::getInstance();
    for (const auto& c : cases)
    {
        // The unset row has a null size, which must not reach the trace message.
        SCOPED_TRACE(c.size ? c.size : "unset");
        // A .1 left by the 1000-byte row would fail the check on that file in the next row.
        for (const char* suffix : {"", ".1", ".2"})
            fs::remove(path.string() + suffix);
        // In place before the environment is read, since that is when a refused size is reported.
        ZyLog::ScopedCapture capture;
        ASSERT_EQ(::setenv("ZYSENSORS_CANDUMP", path.c_str(), 1), 0);
        // The first row needs the variable to be absent, even if the test process was started with
        // one.
        if (c.size)
            ASSERT_EQ(::setenv("ZYSENSORS_CANDUMP_MAX_MB", c.size, 1), 0);
        else
            ::unsetenv("ZYSENSORS_CANDUMP_MAX_MB");
        CanDumpLog::useEnvironment();
        manager->reset();
        manager->openBus(2);
        // 100 lines of 32 bytes are 3200 bytes, more than 1000 and far below the default of
        // 100000000. So only the 1000-byte row rotates, and .1 exists there and in no other row.
        for (int i = 0; i < 100; ++i)
            manager->sendFrame(2, makeCanFrame(0x123, false, {static_cast<std::uint8_t>(i)}));
        ::unsetenv("ZYSENSORS_CANDUMP");
        ::unsetenv("ZYSENSORS_CANDUMP_MAX_MB");
        EXPECT_EQ(CanDumpLog::maxBytes(), c.maxBytes);
        EXPECT_EQ(fs::exists(path.string() + ".1"), c.maxBytes == 1000);
        const auto records = capture.recordsOf("CanDumpLog");
        if (c.record)
        {
            // Stops the case here when there is no record, as the next line reads the first one.
            ASSERT_FALSE(records.empty());
            EXPECT_NE(records[0].text.find(c.record), std::string::npos) << records[0].text;
        }
        else if (c.maxBytes == 1000)
            EXPECT_NE(records.at(0).text.find("the earlier ones are " + path.string() + ".1 to " + path.string() + ".4"),
                      std::string::npos)
                << records[0].text;
        else
            EXPECT_TRUE(records.empty());
        // Ends this row's log before the next round removes its files and sets new values.
        CanDumpLog::close();
    }
    manager->reset();
    for (const char* suffix : {"", ".1", ".2"})
        fs::remove(path.string() + suffix);
}
