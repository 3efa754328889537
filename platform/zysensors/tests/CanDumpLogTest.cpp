#include "zysensors/zysensors.h"
#include "zylog/Streamer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace Sensors;

namespace {

_TGENERIC_CAN_FRAME frame(std::uint32_t id, bool extended, std::vector<std::uint8_t> data, bool remote = false)
{
    _TGENERIC_CAN_FRAME f;
    f.identifier = id;
    f.extendedId = extended ? 1 : 0;
    f.remoteRequest = remote ? 1 : 0;
    f.dataLength = static_cast<std::uint16_t>(data.size());
    for (std::size_t i = 0; i < data.size() && i < 8; ++i)
        f.data[i] = data[i];
    return f;
}

std::vector<std::string> readLines(const fs::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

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

// A fresh log file per case, switched off again afterwards.
class CanDump : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SensorManager::getInstance()->reset();
        file = fs::temp_directory_path() /
               ("candump_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
        fs::remove(file);
    }
    void TearDown() override
    {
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

std::vector<Sent> sampleTraffic()
{
    return {
        {2, frame(0x1F10005B, true, {0x02, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x80, 0x3F})},
        {1, frame(0x000, false, {0x01, 0x05, 0, 0, 0, 0, 0, 0})},
        {1, frame(0x605, false, {0x2F, 0x02, 0x20, 0, 0, 0, 0, 0})},
        {2, frame(0x7FF, false, {0xAB})},
        {2, frame(0x00000001, true, {})},
    };
}

} // namespace

TEST(CanDumpLine, FormatsIdentifiersDataAndRemoteRequestsAsCandumpDoes)
{
    // Table: identifier width by frame kind, upper-case data pairs, R for a remote request.
    struct Case
    {
        int cua;
        _TGENERIC_CAN_FRAME frame;
        const char* expected;
    } cases[] = {
        {2, frame(0x1F10005B, true, {0x02, 0x00, 0x00, 0x0B, 0xAB, 0xCD, 0xEF, 0x01}), "(1736934000.000042) can2 1F10005B#0200000BABCDEF01"},
        {0, frame(0x5, false, {0x2F}), "(1736934000.000042) can0 005#2F"},
        {1, frame(0x605, false, {}), "(1736934000.000042) can1 605#"},
        {3, frame(0x123, false, {}, true), "(1736934000.000042) can3 123#R"},
        {1, frame(0x1, true, {0, 0, 0, 0, 0, 0, 0, 0}), "(1736934000.000042) can1 00000001#0000000000000000"},
    };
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
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([t, manager] {
            for (int i = 0; i < perThread; ++i)
                manager->sendFrame(1 + t % 2, frame(0x100 + static_cast<std::uint32_t>(t), false,
                                                    {static_cast<std::uint8_t>(i), 1, 2, 3, 4, 5, 6, 7}));
        });
    for (auto& s : senders)
        s.join();
    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 4u * perThread);
    const std::regex shape(R"(\(\d+\.\d{6}\) can[12] 10[0-3]#[0-9A-F]{16})");
    for (const std::string& line : lines)
        ASSERT_TRUE(std::regex_match(line, shape)) << line;
}

TEST_F(CanDump, AFileThatCannotBeOpenedIsReportedOnceAndTheBusGoesOn)
{
    ZyLog::ScopedCapture capture;
    EXPECT_FALSE(CanDumpLog::configure("/nonexistent-dir/sub/frames.log"));
    EXPECT_EQ(CanDumpLog::path(), "");
    auto* manager = SensorManager::getInstance();
    manager->openBus(1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(manager->sendFrame(1, frame(0x100, false, {1})), CanSendResult::Sent);
    const auto records = capture.recordsOf("CanDumpLog");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 3);
    EXPECT_NE(records[0].text.find("/nonexistent-dir/sub/frames.log"), std::string::npos);
}

TEST_F(CanDump, CanUtilsAndPythonCanReadBackTheSameFrames)
{
    // The log is accepted by can-utils' log2asc and python-can's reader, which see our identifiers and data.
    ASSERT_TRUE(CanDumpLog::configure(file.string()));
    auto* manager = SensorManager::getInstance();
    const auto traffic = sampleTraffic();
    for (const Sent& s : traffic)
    {
        manager->openBus(s.cua);
        ASSERT_EQ(manager->sendFrame(s.cua, s.frame), CanSendResult::Sent);
    }
    CanDumpLog::configure("");

    // Expected, in a neutral text: "<cua> <hex id> <x|s> <hex data>".
    std::vector<std::string> expected;
    for (const Sent& s : traffic)
    {
        char line[64];
        int n = std::snprintf(line, sizeof line, "%d %x %s ", s.cua, s.frame.identifier, s.frame.extendedId ? "x" : "s");
        for (unsigned i = 0; i < s.frame.dataLength; ++i)
            n += std::snprintf(line + n, sizeof line - n, "%02x", s.frame.data[i]);
        expected.push_back(line);
    }

    // log2asc numbers the channels by the order of the interfaces given: can0 -> 1, can1 -> 2, can2 -> 3.
    const std::string asc = run("log2asc -I '" + file.string() + "' can0 can1 can2 2>&1");
    std::vector<std::string> fromAsc;
    std::istringstream ascLines(asc);
    const std::regex row(R"(^\s*[\d.]+\s+(\d+)\s+([0-9A-F]+)(x?)\s+Rx\s+d\s+(\d+)((?:\s+[0-9A-F]{2})*)\s*$)");
    for (std::string line; std::getline(ascLines, line);)
    {
        std::smatch m;
        if (!std::regex_match(line, m, row))
            continue;
        std::string data = m[5];
        data.erase(std::remove(data.begin(), data.end(), ' '), data.end());
        for (char& c : data)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        char text[64];
        std::snprintf(text, sizeof text, "%d %lx %s %s", std::stoi(m[1]) - 1, std::stoul(m[2], nullptr, 16),
                      m[3].length() ? "x" : "s", data.c_str());
        fromAsc.push_back(text);
    }
    EXPECT_EQ(fromAsc, expected) << asc;

    const std::string script =
        "import can, sys\n"
        "for m in can.CanutilsLogReader(sys.argv[1]):\n"
        "    print('%d %x %s %s' % (int(m.channel[3:]), m.arbitration_id, 'x' if m.is_extended_id else 's', m.data.hex()))\n";
    const fs::path py = file.string() + ".py";
    std::ofstream(py) << script;
    const std::string out = run(std::string(SPH_DEBIAN_PYTHON) + " '" + py.string() + "' '" + file.string() + "' 2>&1");
    fs::remove(py);
    std::vector<std::string> fromPython;
    std::istringstream pyLines(out);
    for (std::string line; std::getline(pyLines, line);)
        fromPython.push_back(line);
    EXPECT_EQ(fromPython, expected) << out;
}

TEST(CanDumpEnvironment, TheVariableNamesTheLogFile)
{
    // Run by ctest with ZYSENSORS_CANDUMP set: the first frame of the process opens the named file.
    const char* path = std::getenv("ZYSENSORS_CANDUMP");
    if (!path || !*path)
        GTEST_SKIP() << "ZYSENSORS_CANDUMP is not set";
    fs::remove(path);
    auto* manager = SensorManager::getInstance();
    manager->openBus(4);
    manager->sendFrame(4, frame(0x7E5, false, {0x01, 0x02}));
    EXPECT_EQ(CanDumpLog::path(), path);
    const auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\(\d+\.\d{6}\) can4 7E5#0102)"))) << lines[0];
    CanDumpLog::configure("");
    fs::remove(path);
}
