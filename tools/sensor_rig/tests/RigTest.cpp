// The rig's parts that work without real time: its command line, its input
// commands, the candump reader and replay choices, booting a tree; plus the
// replay thread's order and its stop.
#include "Replay.h"
#include "Rig.h"
#include "RigCommands.h"
#include "RigOptions.h"

#include "zysensors/CanDumpLog.h"
#include "zysensors/zysensors.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

using namespace SensorRig;
using Sensors::makeCanFrame;

namespace {

bool parseArgs(std::vector<const char*> args, RigOptions& options, std::string& error)
{
    args.insert(args.begin(), "sensor_rig");
    return parseRigOptions(static_cast<int>(args.size()), args.data(), options, error);
}

LoggedFrame logged(int cua, std::uint32_t id, bool extended, std::vector<std::uint8_t> data, std::uint64_t micros = 0)
{
    LoggedFrame f;
    f.cuaId = cua;
    f.micros = micros;
    f.frame = makeCanFrame(id, extended, data);
    return f;
}

std::filesystem::path tempFile(const std::string& name, const std::string& content)
{
    const auto path = std::filesystem::temp_directory_path() /
                      ("rig_test_" + std::to_string(::getpid()) + "_" + name);
    std::ofstream(path) << content;
    return path;
}

} // namespace

// ------------------------------------------------------------------ options

TEST(RigOptions, AcceptsEveryOptionWithItsValue)
{
    RigOptions o;
    std::string error;
    ASSERT_TRUE(parseArgs({"--tree", "t.xml", "--seconds", "2.5", "--candump", "f.log", "--socketcand", "29536",
                           "--replay", "r.log", "--allow-remote"},
                          o, error))
        << error;
    EXPECT_EQ(o.treeFile, "t.xml");
    EXPECT_EQ(o.seconds, 2.5);
    EXPECT_EQ(o.candumpFile, "f.log");
    EXPECT_EQ(o.socketcandAddress, "29536");
    EXPECT_EQ(o.replayFile, "r.log");
    EXPECT_TRUE(o.allowRemote);

    ASSERT_TRUE(parseArgs({}, o, error));
    EXPECT_EQ(o.seconds, 0.0) << "no limit without --seconds";
    EXPECT_TRUE(o.treeFile.empty());
}

TEST(RigOptions, RefusesWhatItCannotUseWithOneLine)
{
    const struct
    {
        std::vector<const char*> args;
        const char* errorPart;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--tree"}, "--tree needs a value"},
        {{"--tree", ""}, "--tree needs a value"},
        {{"--seconds", "abc"}, "positive number"},
        {{"--seconds", "0"}, "positive number"},
        {{"--seconds", "-3"}, "positive number"},
        {{"--seconds", "nan"}, "positive number"},
        {{"--seconds", "inf"}, "positive number"},
        {{"--seconds", "5s"}, "positive number"},
    };
    for (const auto& c : cases)
    {
        RigOptions o;
        std::string error;
        EXPECT_FALSE(parseArgs(c.args, o, error)) << c.args[0];
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

// ------------------------------------------------------------------ commands

TEST(RigCommands, ParsesEveryCommand)
{
    const struct
    {
        const char* line;
        CommandKind kind;
    } cases[] = {
        {"help", CommandKind::Help},
        {"quit", CommandKind::Quit},
        {"  status  ", CommandKind::Status},
        {"start 0.5 0.25 1.5", CommandKind::StartDrill},
        {"target 0.5 0.25 1.5", CommandKind::TargetUpdate},
        {"calibrate", CommandKind::Calibrate},
        {"finished", CommandKind::HoleFinished},
        {"disable korvex", CommandKind::DisableKorvex},
        {"disable kdr", CommandKind::DisableKdr},
        {"level # ask the controller", CommandKind::SaveHoleLevel},
        {"reset", CommandKind::ResetValues},
        {"fail master dropout", CommandKind::UnitFail},
        {"recover 0x06", CommandKind::UnitRecover},
        {"ack silent", CommandKind::ControllerAck},
        {"set level 12.25", CommandKind::ControllerLevel},
        {"set length 3.5", CommandKind::ControllerLength},
    };
    for (const auto& c : cases)
    {
        Command command;
        std::string error;
        ASSERT_EQ(parseCommand(c.line, command, error), ParseResult::Command) << c.line << ": " << error;
        EXPECT_EQ(command.kind, c.kind) << c.line;
    }
}

TEST(RigCommands, CarriesTheArgumentsThrough)
{
    Command c;
    std::string error;
    ASSERT_EQ(parseCommand("start 0.5 -0.25 1.5", c, error), ParseResult::Command);
    EXPECT_EQ(c.yaw, 0.5);
    EXPECT_EQ(c.angleY, -0.25);
    EXPECT_EQ(c.length, 1.5);

    const struct
    {
        const char* line;
        ZySim::UnitFailure failure;
    } failures[] = {{"fail slave dropout", ZySim::UnitFailure::DropOut},
                    {"fail slave quality", ZySim::UnitFailure::BadQuality},
                    {"fail slave status", ZySim::UnitFailure::BadReadingStatus}};
    for (const auto& f : failures)
    {
        ASSERT_EQ(parseCommand(f.line, c, error), ParseResult::Command);
        EXPECT_EQ(c.unit, "slave");
        EXPECT_EQ(c.failure, f.failure) << f.line;
    }

    const struct
    {
        const char* line;
        ZySim::AckMode mode;
    } modes[] = {{"ack ok", ZySim::AckMode::Ok},
                 {"ack notok", ZySim::AckMode::NotOk},
                 {"ack late", ZySim::AckMode::Late},
                 {"ack silent", ZySim::AckMode::Silent}};
    for (const auto& m : modes)
    {
        ASSERT_EQ(parseCommand(m.line, c, error), ParseResult::Command);
        EXPECT_EQ(c.ackMode, m.mode) << m.line;
    }

    ASSERT_EQ(parseCommand("set level 12.25", c, error), ParseResult::Command);
    EXPECT_EQ(c.value, 12.25);
}

TEST(RigCommands, BlankLinesAndCommentsAreNoCommands)
{
    for (const char* line : {"", "   ", "\t", "# a note"})
    {
        Command c;
        std::string error;
        EXPECT_EQ(parseCommand(line, c, error), ParseResult::Empty) << '"' << line << '"';
    }
}

TEST(RigCommands, BadLinesGetOneLineOfError)
{
    const struct
    {
        const char* line;
        const char* errorPart;
    } cases[] = {
        {"launch", "unknown command 'launch'"},
        {"start 1 2", "usage: start YAW ANGLE LENGTH"},
        {"start 1 2 x", "must be numbers"},
        {"start 1 2 nan", "must be numbers"},
        {"calibrate now", "usage: calibrate"},
        {"disable everything", "korvex or kdr"},
        {"fail boom dropout", "UNIT is master, slave or a node id"},
        {"fail master melt", "dropout, quality or status"},
        {"fail 300 dropout", "UNIT is master, slave or a node id"},
        {"recover", "usage: recover UNIT"},
        {"ack maybe", "ok, notok, late or silent"},
        {"set level high", "VALUE must be a number"},
        {"set speed 3", "level or length"},
    };
    for (const auto& c : cases)
    {
        Command command;
        std::string error;
        EXPECT_EQ(parseCommand(c.line, command, error), ParseResult::Error) << c.line;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.line << " -> " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

// ------------------------------------------------------------------ candump log

TEST(CandumpLog, ReadsWhatTheFrameLogWrites)
{
    // The rig replays the logs it writes: every kind of frame survives the trip.
    const _TGENERIC_CAN_FRAME frames[] = {
        makeCanFrame(0x1F10005B, true, {0x02, 0x22, 0x00, 0x07, 0x01, 0, 0, 0}),
        makeCanFrame(0x605, false, {0x2F, 0x02, 0x20, 0, 0, 0, 0, 0}),
        makeCanFrame(0x000, false, {0x01, 0x05}),
        makeCanFrame(0x7FF, false, {}),
        makeCanFrame(0x1FFFFFFF, true, {0xAB}),
    };
    for (const auto& frame : frames)
    {
        const std::string line = Sensors::CanDumpLog::formatLine(1736934000123456ull, 12, frame);
        LoggedFrame parsed;
        std::string error;
        ASSERT_TRUE(parseCandumpLine(line, parsed, error)) << line << ": " << error;
        EXPECT_EQ(parsed.micros, 1736934000123456ull);
        EXPECT_EQ(parsed.cuaId, 12);
        EXPECT_EQ(parsed.frame.identifier, frame.identifier) << line;
        EXPECT_EQ(parsed.frame.extendedId, frame.extendedId) << line;
        ASSERT_EQ(parsed.frame.dataLength, frame.dataLength) << line;
        for (int i = 0; i < frame.dataLength; ++i)
            EXPECT_EQ(parsed.frame.data[i], frame.data[i]) << line;
    }
    _TGENERIC_CAN_FRAME remote = makeCanFrame(0x123, false, {});
    remote.remoteRequest = 1;
    LoggedFrame parsed;
    std::string error;
    ASSERT_TRUE(parseCandumpLine(Sensors::CanDumpLog::formatLine(1, 0, remote), parsed, error)) << error;
    EXPECT_EQ(parsed.frame.remoteRequest, 1);
}

TEST(CandumpLog, ReadsOtherWritersLines)
{
    const struct
    {
        const char* line;
        std::uint64_t micros;
        int cua;
        std::uint32_t id;
        int length;
    } cases[] = {
        {"(1.5) can0 123#11", 1500000, 0, 0x123, 1},              // short fraction
        {"(0000000002.000001) can3 1F20005B#03220100 R", 2000001, 3, 0x1F20005B, 4}, // direction flag
        {"(7.000000) can1 123#R8", 7000000, 1, 0x123, 8},           // remote with a length
        {"(7.0000009) can1 123#", 7000000, 1, 0x123, 0},            // more digits than microseconds
    };
    for (const auto& c : cases)
    {
        LoggedFrame f;
        std::string error;
        ASSERT_TRUE(parseCandumpLine(c.line, f, error)) << c.line << ": " << error;
        EXPECT_EQ(f.micros, c.micros) << c.line;
        EXPECT_EQ(f.cuaId, c.cua) << c.line;
        EXPECT_EQ(f.frame.identifier, c.id) << c.line;
        EXPECT_EQ(f.frame.dataLength, c.length) << c.line;
    }
}

TEST(CandumpLog, RefusesLinesItCannotPlay)
{
    const struct
    {
        const char* line;
        const char* errorPart;
    } cases[] = {
        {"can0 123#11", "not a candump log line"},
        {"(abc) can0 123#11", "bad time stamp"},
        {"(1.0) vcan0 123#11", "is not canN"},
        {"(1.0) can 123#11", "is not canN"},
        {"(1.0) can0", "missing interface or frame"},
        {"(1.0) can0 12311", "has no '#'"},
        {"(1.0) can0 123##0112233", "CAN FD"},
        {"(1.0) can0 1234#11", "neither 3 nor 8"},
        {"(1.0) can0 12G#11", "not hex"},
        {"(1.0) can0 800#11", "out of range"},
        {"(1.0) can0 20000000#11", "out of range"},
        {"(1.0) can0 123#112", "hex pairs"},
        {"(1.0) can0 123#112233445566778899", "hex pairs"},
        {"(1.0) can0 123#1Z", "not hex"},
        {"(1.0) can0 123#R9", "remote request length"},
    };
    for (const auto& c : cases)
    {
        LoggedFrame f;
        std::string error;
        EXPECT_FALSE(parseCandumpLine(c.line, f, error)) << c.line;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.line << " -> " << error;
    }
}

TEST(CandumpLog, FileErrorsNameTheLine)
{
    const auto path = tempFile("bad.log", "(1.0) can1 123#11\n\n(1.1) can1 xyz\n");
    std::vector<LoggedFrame> frames;
    std::string error;
    EXPECT_FALSE(loadCandumpLog(path.string(), frames, error));
    EXPECT_NE(error.find(path.string() + ":3: "), std::string::npos) << error;
    std::filesystem::remove(path);

    EXPECT_FALSE(loadCandumpLog("/nonexistent/rig.log", frames, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

// ------------------------------------------------------------------ replay choices

TEST(ReplayChoices, TheControllerTheLogCarriesAndTheFramesOfLiveSenders)
{
    // Units 5 and 6 on adapter 1, the controller of device 91 on adapter 2.
    TreeDevices devices;
    devices.units = {{1, 5}, {1, 6}};
    devices.controllers = {{2, 91}};
    const std::vector<LoggedFrame> log = {
        logged(1, 0x585, false, {0x60, 0x02, 0x20, 0, 0, 0, 0, 0}), // unit 5 answers
        logged(2, 0x1F20005B, true, {0x03, 0x22, 0x01, 0, 0, 0, 0, 0}),
        logged(3, 0x586, false, {0x60}), // unit 6's answer, but on another adapter
    };
    EXPECT_TRUE(logCarriesController(log, {2, 91}));
    EXPECT_FALSE(logCarriesController(log, {1, 91}));
    EXPECT_FALSE(logCarriesController(log, {2, 92}));

    const struct
    {
        LoggedFrame frame;
        bool live;
    } cases[] = {
        {logged(2, 0x1F10005B, true, {0x02, 0x22}), true},  // the node to its controller
        {logged(2, 0x1F10005C, true, {0x02, 0x22}), false}, // another device's
        {logged(1, 0x1F10005B, true, {0x02}), false},       // on another adapter
        {logged(2, 0x1F20005B, true, {0x03}), false},       // the controller's
        {logged(1, 0x000, false, {0x01, 0x05}), true},      // NMT start of unit 5
        {logged(1, 0x000, false, {0x01, 0x07}), false},     // of a unit not in the tree
        {logged(1, 0x605, false, {0x2F}), true},            // SDO download to unit 5
        {logged(1, 0x585, false, {0x60}), true},            // unit 5's answer: the unit runs live
        {logged(1, 0x587, false, {0x60}), false},           // of a unit not in the tree
        {logged(1, 0x185, false, {0x60}), false},           // not an SDO answer
    };
    for (const auto& c : cases)
        EXPECT_EQ(isLiveFrame(devices, c.frame), c.live)
            << "can" << c.frame.cuaId << " " << std::hex << c.frame.frame.identifier;
}

// ------------------------------------------------------------------ replay thread

class ReplayThread : public ::testing::Test
{
protected:
    void SetUp() override { Sensors::SensorManager::getInstance()->reset(); }
    void TearDown() override { Sensors::SensorManager::getInstance()->reset(); }
};

TEST_F(ReplayThread, PlaysInOrderAsAPeerAndCountsWhatNobodyTakes)
{
    auto bus = Sensors::SensorManager::getInstance()->openBus(1);
    std::mutex mutex;
    std::vector<Sensors::CanBusFrame> seen;
    auto subscription = bus->subscribe([&](const Sensors::CanBusFrame& f) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(f);
    });
    std::vector<LoggedFrame> frames = {
        logged(1, 0x101, false, {1}, 1000000), logged(1, 0x102, false, {2}, 1010000),
        logged(9, 0x103, false, {3}, 1010000), // adapter 9 is not served
        logged(1, 0x104, false, {4}, 1005000), // recorded before the one ahead of it: at once
    };
    std::atomic<bool> finished{false};
    std::uint64_t sent = 0, refused = 0;
    ReplayPlayer player(
        frames, [&](int cua) { return Sensors::SensorManager::getInstance()->getBus(cua); },
        [&](std::uint64_t s, std::uint64_t r) {
            sent = s;
            refused = r;
            finished = true;
        });
    const std::uint64_t startTick = Sensors::SensorManager::getTickCount();
    player.start();
    for (int i = 0; i < 5000 && !finished; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(finished);
    EXPECT_EQ(sent, 3u);
    EXPECT_EQ(refused, 1u);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].frame.identifier, 0x101u);
    EXPECT_EQ(seen[1].frame.identifier, 0x102u);
    EXPECT_EQ(seen[2].frame.identifier, 0x104u);
    for (const auto& f : seen)
        EXPECT_NE(f.sender, Sensors::CAN_ENDPOINT_HOST) << "a peer's frame, not the library's";
    // Late frames are possible on a busy machine; early ones are a fault.
    EXPECT_GE(seen[1].tick, startTick + 10) << "not before the recorded 10 ms have passed";
}

TEST_F(ReplayThread, StopEndsALongWaitAtOnce)
{
    auto bus = Sensors::SensorManager::getInstance()->openBus(1);
    bool finished = false;
    ReplayPlayer player(
        {logged(1, 0x101, false, {1}, 0), logged(1, 0x102, false, {2}, 3600000000ull)},
        [&](int) { return bus; }, [&](std::uint64_t, std::uint64_t) { finished = true; });
    player.start();
    while (player.sent() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto before = std::chrono::steady_clock::now();
    player.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(player.sent(), 1u);
    EXPECT_FALSE(finished) << "a stopped replay reports no end";
}

// ------------------------------------------------------------------ booting

TEST(RigBoot, BadTreesGiveOneLineNamingTheProblem)
{
    const struct
    {
        const char* name;
        const char* xml; // null: no file
        const char* errorPart;
    } cases[] = {
        {"missing.xml", nullptr, "cannot boot the tree"},
        {"broken.xml", "<core><node", "cannot boot the tree"},
        {"nocua.xml", R"(<core><node name="Boom" type="LKS70SensorNode" id="3" masterid="5" slaveid="6"/></core>)",
         "Boom names no adapter (attribute cuaid)"},
        {"noid.xml", R"(<core><node name="Drill" type="QuiloCommProtocolNode" id="0" cua_id="2"/></core>)",
         "Drill has no id from 1 to 255"},
        {"empty.xml", R"(<core><node name="Sensors"/></core>)", "holds no LKS70SensorNode"},
    };
    RigOutput output(stdout, false);
    for (const auto& c : cases)
    {
        const auto path = c.xml ? tempFile(c.name, c.xml)
                                : std::filesystem::temp_directory_path() / ("rig_test_" + std::to_string(::getpid()) + "_" + c.name);
        Rig rig(output);
        std::string error;
        EXPECT_FALSE(rig.boot(path.string(), error)) << c.name;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.name << " -> " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        std::filesystem::remove(path);
    }
}
