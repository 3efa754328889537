// The rig's parts that work without real time: its command line, its input
// commands, the candump reader and replay choices, booting a tree; plus the
// replay thread's order and its stop.
#include "sensor_rig/DeviceRig.h"
#include "sensor_rig/Replay.h"
#include "sensor_rig/Rig.h"
#include "sensor_rig/RigCommands.h"
#include "sensor_rig/RigOptions.h"

#include "socketcand/SocketcandClient.h"
#include "zysensors/CanDumpLog.h"
#include "zysensors/zysensors.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

using namespace SensorRig;
using Sensors::makeCanFrame;

namespace {

// Puts the program's name in front, because a parser of main's arguments finds it at index 0 and
// starts on the options behind it. The list comes by value, so the rows of a test's table stay as
// they are. No null entry follows the last argument, unlike in main's argv, so the count is the
// only end the parser may go by.
bool parseArgs(std::vector<const char*> args, RigOptions& options, std::string& error)
{
    args.insert(args.begin(), "sensor_rig");
    return parseRigOptions(static_cast<int>(args.size()), args.data(), options, error);
}

// Builds a frame as the log reader would hand it over, without any text to parse. Time stamp and
// line number default to 0 for the tests that look only at adapter, identifier and data.
LoggedFrame logged(int cua, std::uint32_t id, bool extended, std::vector<std::uint8_t> data, std::uint64_t micros = 0,
                   std::size_t line = 0)
{
    LoggedFrame f;
    f.cuaId = cua;
    f.micros = micros;
    f.line = line;
    f.frame = makeCanFrame(id, extended, data);
    return f;
}

// The process id in the name keeps test processes that run side by side apart; within one process
// the caller has to pass a name that no other live file uses. The file stays until the caller
// removes it.
std::filesystem::path tempFile(const std::string& name, const std::string& content)
{
    const auto path = std::filesystem::temp_directory_path() /
                      ("rig_test_" + std::to_string(::getpid()) + "_" + name);
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // it. The content is therefore on disk before the path goes back to a caller who opens it at
    // once.
    std::ofstream(path) << content;
    return path;
}

} // namespace

// ------------------------------------------------------------------ options

TEST(RigOptions, AcceptsEveryOptionWithItsValue)
{
    // One options object serves all the parses of this test on purpose. The parse of an empty
    // command line near the end expects the defaults again, which holds only if the parser resets
    // what earlier command lines had set.
    RigOptions o;
    std::string error;
    ASSERT_TRUE(parseArgs({"--tree", "t.xml", "--seconds", "2.5", "--candump", "f.log", "--socketcand", "29536",
                           "--replay", "r.log", "--allow-remote", "--max-clients", "100000", "--candump-max-mb", "0.5",
                           "--map", "vcan0=can2",
                           "--map", "can0=can1", "--replay-speed", "2", "--replay-loop", "--bus",
                           "1=socketcand://127.0.0.1:29536/can1", "--bus", "2=socketcan:vcan0"},
                          o, error))
        << error;
    EXPECT_EQ(o.treeFile, "t.xml");
    EXPECT_EQ(o.seconds, 2.5);
    EXPECT_EQ(o.candumpFile, "f.log");
    // A megabyte counts as 1,000,000 bytes here, not 1,048,576: 0.5 becomes 500000.
    EXPECT_EQ(o.candumpMaxBytes, 500000u);
    EXPECT_EQ(o.socketcandAddress, "29536");
    EXPECT_EQ(o.replayFile, "r.log");
    EXPECT_TRUE(o.allowRemote);
    EXPECT_EQ(o.maxClients, 100000u);
    EXPECT_EQ(o.interfaceMap, (InterfaceMap{{"vcan0", 2}, {"can0", 1}}));
    EXPECT_EQ(o.replaySpeed, 2.0);
    EXPECT_TRUE(o.replayLoop);
    EXPECT_EQ(o.buses, (std::map<int, std::string>{{1, "socketcand://127.0.0.1:29536/can1"}, {2, "socketcan:vcan0"}}));
    // The command line above has no --dead-link, so the value must be the one the socketcand
    // client uses by itself. Comparing with the client's own options object, not with a number,
    // keeps this right when that default changes.
    EXPECT_EQ(o.busSettings.deadLink, SocketCand::ClientOptions().session.deadLinkTimeout) << "the client's own default";
    ASSERT_TRUE(parseArgs({"--bus", "1=socketcand://127.0.0.1:1/can1", "--dead-link", "1.25"}, o, error)) << error;
    // The option takes seconds with a fraction and is stored in milliseconds: 1.25 s is 1250 ms.
    // Cutting to whole seconds would give 1000.
    EXPECT_EQ(o.busSettings.deadLink, std::chrono::milliseconds(1250));
    EXPECT_FALSE(o.devicesOnly);
    ASSERT_TRUE(parseArgs({"--devices-only", "--socketcand", "0", "--tree", "t.xml"}, o, error)) << error;
    EXPECT_TRUE(o.devicesOnly);
    ASSERT_TRUE(parseArgs({"--replay", "r.log", "--virtual-time", "--commands", "c.txt", "--record", "o.csv",
                           "--expect", "e.csv", "--tolerance", "position_m=0.001", "--tolerance", "quality=2",
                           "--junit", "j.xml", "--record-interval", "250", "--seconds", "30"},
                          o, error))
        << error;
    EXPECT_TRUE(o.virtualTime);
    EXPECT_EQ(o.commandsFile, "c.txt");
    EXPECT_EQ(o.recordFile, "o.csv");
    EXPECT_EQ(o.expectFile, "e.csv");
    EXPECT_EQ(o.tolerances, (std::map<std::string, double>{{"position_m", 0.001}, {"quality", 2.0}}));
    EXPECT_EQ(o.junitFile, "j.xml");
    EXPECT_EQ(o.recordIntervalMs, 250u);

    // An empty command line is valid and must bring back the default of each field checked below,
    // although the same object has just held --virtual-time, a record interval of 250 and 30
    // seconds.
    ASSERT_TRUE(parseArgs({}, o, error));
    EXPECT_FALSE(o.virtualTime);
    EXPECT_EQ(o.recordIntervalMs, 0u) << "the expected file's interval, else the default";
    EXPECT_TRUE(o.buses.empty());
    EXPECT_EQ(o.seconds, 0.0) << "no limit without --seconds";
    EXPECT_TRUE(o.treeFile.empty());
    EXPECT_EQ(o.candumpMaxBytes, 100000000u) << "the frame log is bounded by default";
    EXPECT_EQ(o.replaySpeed, 1.0);
    EXPECT_FALSE(o.replayLoop);
}

TEST(RigOptions, NumbersAtTheEdgesOfTheirRanges)
{
    // Each row: one option's value, and whether it is taken.
    const struct
    {
        // The value under test stands last in its row, because the failure message prints the last
        // argument. The options before it are there since the tested one is refused without them,
        // such as --replay for --replay-speed; without them a row could fail for the wrong reason.
        std::vector<const char*> args;
        bool ok;
    } cases[] = {
        {{"--seconds", "1e9"}, true},
        {{"--seconds", "1.000001e9"}, false},
        {{"--seconds", "9.3e9"}, false},
        {{"--seconds", "1e300"}, false},
        {{"--seconds", "1e-3"}, true},
        {{"--replay", "r", "--replay-speed", "0.1"}, true},
        {{"--replay", "r", "--replay-speed", "0.099"}, false},
        {{"--replay", "r", "--replay-speed", "100"}, true},
        {{"--replay", "r", "--replay-speed", "100.1"}, false},
        {{"--candump", "f", "--candump-max-mb", "0"}, true},
        {{"--bus", "1=socketcan:vcan0", "--dead-link", "0.5"}, true},
        {{"--bus", "1=socketcan:vcan0", "--dead-link", "0.499"}, false},
        {{"--bus", "1=socketcan:vcan0", "--dead-link", "3600"}, true},
        {{"--bus", "1=socketcan:vcan0", "--dead-link", "3600.1"}, false},
        {{"--candump", "f", "--candump-max-mb", "-1"}, false},
        {{"--candump", "f", "--candump-max-mb", "1e-7"}, false}, // rounds to 0 bytes: no limit
        {{"--candump", "f", "--candump-max-mb", "1e-6"}, false}, // one byte: a rotation per frame
        {{"--candump", "f", "--candump-max-mb", "0.000999"}, false},
        {{"--candump", "f", "--candump-max-mb", "0.001"}, true},
        {{"--candump", "f", "--candump-max-mb", "1e6"}, true},
        {{"--candump", "f", "--candump-max-mb", "1.1e6"}, false},
        {{"--replay", "r", "--virtual-time", "--record", "o", "--record-interval", "10"}, true},
        {{"--replay", "r", "--record", "o", "--record-interval", "10"}, true}, // a real-time record
        {{"--replay", "r", "--virtual-time", "--record", "o", "--record-interval", "9"}, false},
        {{"--replay", "r", "--virtual-time", "--record", "o", "--record-interval", "10.5"}, false},
        {{"--replay", "r", "--virtual-time", "--record", "o", "--record-interval", "3600000"}, true},
        {{"--replay", "r", "--virtual-time", "--record", "o", "--record-interval", "3600001"}, false},
        {{"--replay", "r", "--virtual-time", "--expect", "e", "--tolerance", "position_m=0"}, true},
        {{"--replay", "r", "--virtual-time", "--expect", "e", "--tolerance", "position_m=-1e-9"}, false},
        {{"--replay", "r", "--virtual-time", "--expect", "e", "--max-ranges", "1"}, true},
        {{"--replay", "r", "--virtual-time", "--expect", "e", "--max-ranges", "0"}, false},
        {{"--replay", "r", "--virtual-time", "--expect", "e", "--max-ranges", "100000"}, true},
        {{"--replay", "r", "--virtual-time", "--expect", "e", "--max-ranges", "100001"}, false},
        {{"--replay", "r", "--virtual-time", "--record", "o", "--max-ranges", "5"}, false}, // needs --expect
    };
    for (const auto& c : cases)
    {
        // A new options object per row, so that a value taken in one row can't influence the
        // verdict on the next.
        RigOptions o;
        std::string error;
        EXPECT_EQ(parseArgs(c.args, o, error), c.ok) << c.args[c.args.size() - 1] << ": " << error;
    }
}

TEST(RigOptions, RefusesWhatItCannotUseWithOneLine)
{
    // Each row gives a command line that must be refused and a piece of the message that must say
    // why. Only a piece is compared, so the wording around it may change, while an error raised by
    // some other rule still fails the row.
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
        {{"--seconds", "1e300"}, "up to 1e9"},
        {{"--socketcand", "1", "--socketcand", "2"}, "--socketcand is given twice"},
        {{"--tree", "a", "--tree", "b"}, "--tree is given twice"},
        {{"--allow-remote"}, "--allow-remote needs --socketcand"},
        {{"--max-clients", "8"}, "--max-clients needs --socketcand"},
        {{"--socketcand", "1", "--max-clients", "0"}, "--max-clients needs a whole number from 1 to 100000"},
        {{"--socketcand", "1", "--max-clients", "100001"}, "--max-clients needs a whole number from 1 to 100000"},
        {{"--socketcand", "1", "--max-clients", "2.5"}, "--max-clients needs a whole number from 1 to 100000"},
        {{"--dead-link", "2"}, "--dead-link needs --bus"},
        {{"--bus", "1=socketcan:vcan0", "--dead-link", "1s"}, "--dead-link needs seconds from 0.5 to 3600, not '1s'"},
        {{"--candump-max-mb", "5"}, "--candump-max-mb needs --candump"},
        {{"--candump", "f", "--candump-max-mb", "1e-7"},
         "--candump-max-mb needs 0 (no limit) or a number from 0.001 to 1000000, not '1e-7'"},
        {{"--map", "vcan0=can2"}, "--map needs --replay"},
        {{"--replay-speed", "2"}, "--replay-speed needs --replay"},
        {{"--replay-loop"}, "--replay-loop needs --replay"},
        {{"--replay", "r", "--map", "vcan0"}, "--map needs NAME=canN"},
        {{"--replay", "r", "--map", "=can2"}, "--map needs NAME=canN"},
        {{"--replay", "r", "--map", "vcan0=can02"}, "--map needs NAME=canN"},
        {{"--replay", "r", "--map", "vcan0=2"}, "--map needs NAME=canN"},
        {{"--replay", "r", "--map", "a=can1", "--map", "a=can2"}, "--map names a twice"},
        {{"--bus", "socketcand://127.0.0.1:1/can1"}, "--bus needs N=URL"},
        {{"--bus", "1="}, "--bus needs N=URL"},
        {{"--bus", "=socketcan:vcan0"}, "--bus needs N=URL"},
        {{"--bus", "-1=socketcan:vcan0"}, "--bus needs N=URL"},
        {{"--bus", "1=socketcan:vcan0", "--bus", "1=socketcan:vcan1"}, "--bus names adapter 1 twice"},
        {{"--devices-only"}, "--devices-only needs --socketcand"},
        {{"--devices-only", "--socketcand", "0", "--bus", "1=socketcan:vcan0"}, "--devices-only runs no nodes, so it cannot take --bus"},
        {{"--devices-only", "--socketcand", "0", "--replay", "r"}, "--devices-only runs no nodes, so it cannot take --replay"},
        {{"--virtual-time"}, "--virtual-time needs --replay"},
        {{"--record", "o.csv"}, "--record needs --virtual-time or --replay"},
        // A real-time record is stamped with the log's own spacing, from one pass.
        {{"--replay", "r", "--record", "o.csv", "--replay-speed", "2"}, "--record cannot take --replay-speed"},
        {{"--replay", "r", "--record", "o.csv", "--replay-loop"}, "--record cannot take --replay-loop"},
        {{"--replay", "r", "--expect", "e.csv"}, "--expect needs --virtual-time"},
        {{"--replay", "r", "--record-interval", "100"}, "--record-interval needs --virtual-time"},
        {{"--replay", "r", "--virtual-time", "--tolerance", "quality=1"}, "--tolerance needs --expect"},
        {{"--replay", "r", "--virtual-time", "--junit", "j.xml"}, "--junit needs --expect"},
        {{"--replay", "r", "--commands", "c.txt"}, "--commands needs --virtual-time"},
        {{"--clock-steps", "segment"}, "--clock-steps needs --replay"},
        {{"--replay", "r", "--virtual-time", "--clock-steps", "jump"}, "--clock-steps needs collapse or segment, not 'jump'"},
        {{"--replay", "r", "--virtual-time", "--expect", "e", "--tolerance", "quality"}, "--tolerance needs COLUMN=VALUE"},
        {{"--replay", "r", "--virtual-time", "--expect", "e", "--tolerance", "a=1", "--tolerance", "a=2"},
         "--tolerance names a twice"},
        {{"--replay", "r", "--virtual-time", "--replay-loop"}, "--virtual-time cannot take --replay-loop"},
        {{"--replay", "r", "--virtual-time", "--replay-speed", "2"}, "--virtual-time cannot take --replay-speed"},
        {{"--replay", "r", "--virtual-time", "--socketcand", "0"}, "--virtual-time cannot take --socketcand"},
        {{"--replay", "r", "--virtual-time", "--bus", "1=socketcan:vcan0"}, "--virtual-time cannot take --bus"},
    };
    for (const auto& c : cases)
    {
        RigOptions o;
        std::string error;
        // The message names only the first argument of the row; for rows that share their first
        // argument, the error text printed by the next check tells them apart.
        EXPECT_FALSE(parseArgs(c.args, o, error)) << c.args[0];
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        // The message must hold no line break at all, not even at its end; whoever prints it adds
        // the line end.
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

// ------------------------------------------------------------------ commands

TEST(RigCommands, ParsesEveryCommand)
{
    // Covers the choice of the command kind only, including spaces around the word, a trailing
    // comment and the ways to name a unit. The arguments that come with the kinds are checked in
    // the tests that follow.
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
        {"fail can2:5 dropout", CommandKind::UnitFail},
        {"recover can1:0x06", CommandKind::UnitRecover},
        {"ack silent", CommandKind::ControllerAck},
        {"set level 12.25", CommandKind::ControllerLevel},
        {"set length 3.5", CommandKind::ControllerLength},
        {"send can2 1F20005B#0102 # a '#' inside a word is the frame's", CommandKind::SendFrame},
        {"reconnect", CommandKind::Reconnect},
    };
    for (const auto& c : cases)
    {
        Command command;
        std::string error;
        // Fatal on purpose: after a failed parse the kind would be compared on a command that was
        // never filled in, so the first bad row ends the test with its line and error.
        ASSERT_EQ(parseCommand(c.line, command, error), ParseResult::Command) << c.line << ": " << error;
        EXPECT_EQ(command.kind, c.kind) << c.line;
    }
}

TEST(RigCommands, CarriesTheArgumentsThrough)
{
    Command c;
    std::string error;
    ASSERT_EQ(parseCommand("start 0.5 -0.25 1.5", c, error), ParseResult::Command);
    // The numbers in this test (0.5, 0.25, 1.5, 12.25) are sums of powers of two, so they have an
    // exact binary form and may be compared with plain equality. A value such as 0.1 would not
    // survive a detour through a float.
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
        // The unit travels as the text that was typed. Which node it means depends on the tree,
        // which the parser doesn't know, so the lookup has to wait until a rig runs the command.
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

TEST(RigCommands, SendCarriesTheFrameAsCansendWritesIt)
{
    const struct
    {
        const char* line;
        int cuaId;
        std::uint32_t id;
        bool extended;
        bool remote;
        // The number of hex digits picks the frame format, not the size of the number: 123 is a
        // standard frame, while 00000123 has the same identifier 0x123 but is an extended one.
        // Dots between data bytes are dropped, so 11.22.3344 gives four bytes.
        std::vector<std::uint8_t> data; // for a remote request, its length only counts
    } cases[] = {
        {"send can2 1F20005B#0200000B", 2, 0x1F20005B, true, false, {0x02, 0x00, 0x00, 0x0B}},
        {"send can0 7FF#", 0, 0x7FF, false, false, {}},
        {"send can1 123#11.22.3344", 1, 0x123, false, false, {0x11, 0x22, 0x33, 0x44}},
        {"send can2 00000123#aabbccddeeff0011", 2, 0x123, true, false, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11}},
        {"send can2 123#R", 2, 0x123, false, true, {}},
        {"send can2 123#R3", 2, 0x123, false, true, {0, 0, 0}},
    };
    for (const auto& c : cases)
    {
        Command command;
        std::string error;
        ASSERT_EQ(parseCommand(c.line, command, error), ParseResult::Command) << c.line << ": " << error;
        EXPECT_EQ(command.cuaId, c.cuaId) << c.line;
        EXPECT_EQ(command.frame.identifier, c.id) << c.line;
        // The frame's flags are compared as truth values, so any nonzero setting counts as set.
        EXPECT_EQ(bool(command.frame.extendedId), c.extended) << c.line;
        EXPECT_EQ(bool(command.frame.remoteRequest), c.remote) << c.line;
        ASSERT_EQ(command.frame.dataLength, c.data.size()) << c.line;
        // A remote request carries a length but no bytes: 123#R3 must give a data length of 3, and
        // what the data array holds then is not compared.
        for (std::size_t i = 0; i < c.data.size() && !c.remote; ++i)
            EXPECT_EQ(command.frame.data[i], c.data[i]) << c.line << " byte " << i;
    }
}

TEST(RigCommands, UnitNames)
{
    // A unit is named by role, by node id (decimal or 0x, never octal), or by adapter and node id.
    using Kind = UnitName::Kind;
    // An adapter of -1 means that the name gave none, as in "5", which a rig may then find on more
    // than one adapter. In the rows with ok false the last three columns are fillers that are
    // never compared.
    const struct
    {
        const char* text;
        bool ok;
        Kind kind;
        int cuaId;
        int nodeId;
    } cases[] = {
        {"master", true, Kind::Master, -1, 0}, {"slave", true, Kind::Slave, -1, 0},
        {"5", true, Kind::NodeId, -1, 5},      {"010", true, Kind::NodeId, -1, 10},
        {"0x7F", true, Kind::NodeId, -1, 127}, {"255", true, Kind::NodeId, -1, 255},
        {"can2:5", true, Kind::NodeId, 2, 5},  {"can12:0x06", true, Kind::NodeId, 12, 6},
        {"256", false, Kind::NodeId, -1, 0},   {"-5", false, Kind::NodeId, -1, 0},
        {"+5", false, Kind::NodeId, -1, 0},    {"0x", false, Kind::NodeId, -1, 0},
        {"5x", false, Kind::NodeId, -1, 0},    {"can2:", false, Kind::NodeId, -1, 0},
        {"can:5", false, Kind::NodeId, -1, 0}, {"can2:master", false, Kind::NodeId, -1, 0},
        {"CAN2:5", false, Kind::NodeId, -1, 0}, {"", false, Kind::NodeId, -1, 0},
    };
    for (const auto& c : cases)
    {
        UnitName name;
        ASSERT_EQ(parseUnitName(c.text, name), c.ok) << '"' << c.text << '"';
        // After a refusal the contents of the name have no meaning, so nothing more is compared.
        // Among the accepted rows, "010" gives 10; read as octal it would give 8.
        if (!c.ok)
            continue;
        EXPECT_EQ(name.kind, c.kind) << c.text;
        EXPECT_EQ(name.cuaId, c.cuaId) << c.text;
        EXPECT_EQ(name.nodeId, c.nodeId) << c.text;
    }
}

TEST(RigCommands, BlankLinesAndCommentsAreNoCommands)
{
    // A line with nothing to do has a result of its own, neither a command nor an error, so
    // whoever feeds in a file with notes and blank lines can pass over them without a message.
    for (const char* line : {"", "   ", "\t", "# a note"})
    {
        Command c;
        std::string error;
        EXPECT_EQ(parseCommand(line, c, error), ParseResult::Empty) << '"' << line << '"';
    }
}

TEST(RigCommands, BadLinesGetOneLineOfError)
{
    // Bad numbers fall into two groups with different messages: text that is no usable number,
    // such as x or nan, and numbers that a double holds but a float doesn't. The largest float is
    // about 3.4e38, so 1e39 and -3.5e38 are both just beyond it.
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
        {"fail boom dropout", "UNIT is master, slave, a node id or canN:ID"},
        {"fail master melt", "dropout, quality or status"},
        {"fail 300 dropout", "UNIT is master, slave, a node id or canN:ID"},
        {"fail can2 dropout", "UNIT is master, slave, a node id or canN:ID"},
        {"fail can:5 dropout", "UNIT is master, slave, a node id or canN:ID"},
        {"fail can2:x dropout", "UNIT is master, slave, a node id or canN:ID"},
        {"recover can-1:5", "UNIT is master, slave, a node id or canN:ID"},
        {"recover", "usage: recover UNIT"},
        {"ack maybe", "ok, notok, late or silent"},
        {"set level high", "VALUE must be a number"},
        {"set level 1e39", "within a float's range"},
        {"set length -3.5e38", "within a float's range"},
        {"start 1e39 0 1", "within a float's range"},
        {"set speed 3", "level or length"},
        {"send can2", "usage: send canN ID#DATA"},
        {"send 2 123#11", "is not canN"},
        {"send can2 123", "has no '#'"},
        {"send can2 1234#11", "neither 3 nor 8 hex digits"},
        {"send can2 800#11", "out of range"},
        {"send can2 123#112", "not 0 to 8 hex pairs"},
        {"send can2 123#112233445566778899", "not 0 to 8 hex pairs"},
        {"send can2 123#1.122", "'.' that does not stand between two bytes"},
        {"send can2 123#11..22", "'.' that does not stand between two bytes"},
        {"send can2 123#.11", "'.' that does not stand between two bytes"},
        {"send can2 123#1g", "not hex"},
        {"send can2 123##011", "CAN FD"},
        {"send can2 20000080#0000000000000000", "an error frame"},
    };
    for (const auto& c : cases)
    {
        Command command;
        std::string error;
        // The result must be Error and not Empty: an Empty line would be passed over in silence
        // and the user would never learn that the command didn't run.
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
        // The stamp is far beyond 32 bits and ends in digits that differ, so losing the fraction
        // or its order shows up. Adapter 12 has two digits, which catches a reader that takes only
        // the first.
        const std::string line = Sensors::CanDumpLog::formatLine(1736934000123456ull, 12, frame);
        LoggedFrame parsed;
        std::string error;
        ASSERT_TRUE(parseCandumpLine(line, parsed, error)) << line << ": " << error;
        EXPECT_EQ(parsed.micros, 1736934000123456ull);
        EXPECT_EQ(parsed.cuaId, 12);
        EXPECT_EQ(parsed.frame.identifier, frame.identifier) << line;
        EXPECT_EQ(parsed.frame.extendedId, frame.extendedId) << line;
        // The length is checked fatally before the bytes: the loop below runs over the original's
        // length and would compare bytes the parsed frame doesn't have.
        ASSERT_EQ(parsed.frame.dataLength, frame.dataLength) << line;
        for (int i = 0; i < frame.dataLength; ++i)
            EXPECT_EQ(parsed.frame.data[i], frame.data[i]) << line;
    }
    _TGENERIC_CAN_FRAME remote = makeCanFrame(0x123, false, {});
    // makeCanFrame gets no remote flag, so it is set by hand on an empty frame. This round trip
    // uses the smallest stamp above zero, one microsecond, which also needs the zeros of the
    // fraction in their places.
    remote.remoteRequest = 1;
    LoggedFrame parsed;
    std::string error;
    ASSERT_TRUE(parseCandumpLine(Sensors::CanDumpLog::formatLine(1, 0, remote), parsed, error)) << error;
    EXPECT_EQ(parsed.frame.remoteRequest, 1);
}

TEST(CandumpLog, ReadsOtherWritersLines)
{
    // The fraction counts from the point, however many digits it has: 1.5 is 1500000 microseconds
    // and 2.000001 is 2000001. Digits past the sixth are cut and not rounded, so 7.0000009 stays
    // 7000000.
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
        {"(1.0) vcan0 123#11 R", 1000000, 2, 0x123, 1},             // python-can's name, mapped
        {"(1.0) can5 123#R", 1000000, 1, 0x123, 0},                 // a real machine's can5, mapped
        {"(1.0) can10 123#", 1000000, 10, 0x123, 0},
    };
    // The map is asked before the number in the name is used: can5 goes to adapter 1 because the
    // map says so, while can10, which is not in the map, keeps its own number 10.
    const InterfaceMap map = {{"vcan0", 2}, {"can5", 1}};
    for (const auto& c : cases)
    {
        LoggedFrame f;
        std::string error;
        ASSERT_TRUE(parseCandumpLine(c.line, f, error, map)) << c.line << ": " << error;
        EXPECT_EQ(f.micros, c.micros) << c.line;
        EXPECT_EQ(f.cuaId, c.cua) << c.line;
        EXPECT_EQ(f.frame.identifier, c.id) << c.line;
        EXPECT_EQ(f.frame.dataLength, c.length) << c.line;
    }
}

TEST(CandumpLog, RefusesLinesItCannotPlay)
{
    // None of these lines gets an interface map, so a name such as vcan0, which the test above
    // accepts through its map, is refused here. A number with a leading zero, can02 or can00, is
    // refused too, so that an adapter has just one spelling.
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
        {"(1.0) can02 123#11", "is not canN"},
        {"(1.0) can00 123#11", "is not canN"},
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

TEST(CandumpLog, FramesKnowTheirLineAndTheLastLineMayLackItsEnd)
{
    // Three ways for a line to end in one file: carriage return and line feed, a line feed alone,
    // and the end of the file. The carriage return must not end up in the frame data, and the last
    // line must not be lost.
    const auto path = tempFile("lines.log", "(1.0) can1 123#11\r\n\n(1.1) can1 124#\n(1.2) can1 125#12");
    std::vector<LoggedFrame> frames;
    std::string error;
    ASSERT_TRUE(loadCandumpLog(path.string(), frames, error)) << error;
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].line, 1u);
    EXPECT_EQ(frames[1].line, 3u);
    EXPECT_EQ(frames[2].line, 4u);
    EXPECT_EQ(frames[2].frame.data[0], 0x12);
    std::filesystem::remove(path);
}

TEST(CandumpLog, ErrorAndRemoteFramesAreSkippedAndCounted)
{
    // python-can writes a bus error as "20000080#"; candump adds the error's data.
    const auto path = tempFile("skipped.log", "(1.0) can1 20000080#\n(1.1) can1 123#R\n(1.2) can1 123#11\n"
                                              "(1.3) can1 20000004#0000080000000000\n(1.4) can1 7FF#R2\n");
    std::vector<LoggedFrame> frames;
    std::string error;
    SkippedFrames skipped;
    // The empty braces are an interface map without entries, needed only to reach the last
    // parameter, which collects the counts. Skipped frames don't make the load fail: it succeeds
    // with one playable frame out of five lines.
    ASSERT_TRUE(loadCandumpLog(path.string(), frames, error, {}, &skipped)) << error;
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].line, 3u);
    EXPECT_EQ(skipped.error, 2u);
    EXPECT_EQ(skipped.remote, 2u);
    EXPECT_EQ(describeSkipped(skipped), "skipped 2 error frames and 2 remote frames of the log");
    // With nothing skipped there is no text at all, so a caller can tell from an empty string that
    // there is nothing to report.
    EXPECT_EQ(describeSkipped({}), "");
    std::filesystem::remove(path);
}

TEST(CandumpLog, HostileFilesAreRefusedEarlyWithShortLines)
{
    // Each file is refused with its line number, in a line of reasonable length,
    // without reading more than one line's worth.
    const std::string justLongEnough = "(1.0) can1 123#" + std::string(kMaxLogLine - 15, '1');
    // The start "(1.0) can1 123#" has 15 characters, so the string above is exactly kMaxLogLine
    // long; the row that adds one more digit is the shortest line over the limit. The last two
    // rows are about time: in the steps 0, 6e7, 5e7 and 1.1e8 s no single jump exceeds 1e8, but
    // the latest stamp does.
    const struct
    {
        const char* name;
        std::string content; // empty: /dev/zero
        const char* errorPart;
    } cases[] = {
        {"zero", "", "/dev/zero:1: line longer than 4096 characters"},
        {"megabyte", "(1.0) can1 123#11\n(1.0) can1 123#" + std::string(1000000, 'A') + "\n", ":2: line longer than 4096"},
        {"one-too-many", justLongEnough + "1\n", ":1: line longer than 4096"},
        {"long-data", "(1.0) can1 123#" + std::string(3000, 'A') + "\n", "(3000 characters) is not 0 to 8 hex pairs"},
        {"long-interface", "(1.0) " + std::string(3000, 'v') + " 123#11\n", "is not canN"},
        {"centuries", "(0.000000) can2 123#11\n(999999999999.999999) can2 123#22\n", ":2: the log would take more than 1e8 s"},
        {"years-in-steps",
         "(0.0) can2 123#11\n(60000000.0) can2 123#11\n(50000000.0) can2 123#11\n(110000000.0) can2 123#11\n",
         ":4: the log would take more than 1e8 s"},
    };
    for (const auto& c : cases)
    {
        // Empty content stands for /dev/zero, which never ends and never sends a line feed. A
        // reader that looks for the end of the line before it checks the length would not come
        // back from it.
        const auto path = c.content.empty() ? std::filesystem::path("/dev/zero") : tempFile(c.name, c.content);
        std::vector<LoggedFrame> frames;
        std::string error;
        EXPECT_FALSE(loadCandumpLog(path.string(), frames, error)) << c.name;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.name << " -> " << error.substr(0, 300);
        // A message may quote a piece of the bad input, but not the whole of it: the rows with
        // 3000 characters would go far over the 200 that are allowed on top of the path.
        EXPECT_LT(error.size(), path.string().size() + 200) << c.name;
        // Only files this test made are removed. For the row without content the path is the
        // device /dev/zero itself, which must not be deleted.
        if (!c.content.empty())
            std::filesystem::remove(path);
    }
    {
        // Stamps that jump back and forth play as long as their latest stamp is from the first.
        const auto path = tempFile("back-and-forth", "(0.0) can2 123#11\n(60000000.0) can2 123#11\n"
                                                     "(0.0) can2 123#11\n(60000000.0) can2 123#11\n");
        std::vector<LoggedFrame> frames;
        std::string error;
        EXPECT_TRUE(loadCandumpLog(path.string(), frames, error)) << error;
        // The log's length is its latest stamp from the first, 60000000 s or 60000000000000
        // microseconds. Adding up the forward jumps would give twice that, 1.2e8 s, and the file
        // would be refused by the 1e8 s limit.
        EXPECT_EQ(replayTiming(frames).micros, 60000000000000ull);
        std::filesystem::remove(path);
    }
    // The longest line allowed is read, and judged on what it holds.
    const auto path = tempFile("longest", justLongEnough.substr(0, justLongEnough.size() - 1) + "\n");
    // The line here has 4095 characters and its line feed. It still fails, since 4080 digits are
    // no valid frame data, but the reason must be the data and not the length, which is what the
    // search below makes sure of.
    std::vector<LoggedFrame> frames;
    std::string error;
    EXPECT_FALSE(loadCandumpLog(path.string(), frames, error));
    EXPECT_EQ(error.find("longer than"), std::string::npos) << error.substr(0, 300);
    std::filesystem::remove(path);
}

TEST(ReplayTiming, FramesKeepTheirSpacingToTheLatestStampAndABackwardsOnePlaysAtOnce)
{
    // A frame stamped back in time plays at once; the frames after it do not wait
    // for the jump back again, they keep their distance to the latest stamp.
    const struct
    {
        // The rule behind the table: a frame stamped at or before the latest stamp plays at the
        // offset reached so far; a later one moves the offset on by its distance to that latest
        // stamp. So 1.4 s after a latest of 1.3 s gives 300000 + 100000 = 400000.
        std::uint64_t micros;
        std::uint64_t offset; // when it plays, from the first frame
    } cases[] = {
        {1000000, 0},      {1300000, 300000}, // 0.3 s apart
        {1100000, 300000},                    // backwards: at once
        {1400000, 400000},                    // 0.1 s after 1.3, not 0.3 s after 1.1
        {1300000, 400000}, {1400000, 400000}, // backwards, then equal to the latest
        {500000, 400000},                     // far back
        {1500000, 500000},
    };
    std::vector<LoggedFrame> frames;
    ReplayClock clock;
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        frames.push_back(logged(1, 0x101, false, {}, cases[i].micros, 10 + i));
        // The clock remembers the latest stamp between calls, so the frames must go through it
        // once each and in the order of the log. Asking for one frame alone, or twice, would give
        // another result.
        EXPECT_EQ(clock.next(frames.back()), cases[i].offset) << "frame " << i;
    }
    const ReplayTiming timing = replayTiming(frames);
    EXPECT_EQ(timing.micros, 500000u);
    EXPECT_EQ(timing.backwards, 3u) << "an equal stamp is not backwards";
    EXPECT_EQ(timing.firstBackwardsLine, 12u);
    EXPECT_EQ(replayTiming({}).micros, 0u);
    EXPECT_EQ(replayGap(1000000, frames[0]), 0u);
    // The gap is what is left to wait between the latest stamp so far and this frame: from 900000
    // to the frame's 1000000 it is 100000 microseconds, and from an equal stamp it is nothing.
    EXPECT_EQ(replayGap(900000, frames[0]), 100000u);
}

TEST(ReplayTiming, OneFrameFiveSecondsBackDoesNotStallTheLog)
{
    // Thirty frames 0.1 s apart, the eleventh stamped 5 s back: the log still
    // plays in 2.9 s, each frame at its own place on the grid.
    std::vector<LoggedFrame> frames;
    // The stamps start at 1000 s rather than 0, because they are unsigned: frame 10 is set to 1001
    // s less 5 s, which is 996 s and earlier than the very first frame. From a start at 0 the
    // subtraction would wrap round to a huge stamp.
    for (int i = 0; i < 30; ++i)
        frames.push_back(logged(2, 0x1F20005B, true, {2, 0x28, 0, 0x5B, 0, 0, 0, std::uint8_t(i)},
                                1000000000ull + std::uint64_t(i) * 100000 - (i == 10 ? 5000000 : 0), std::size_t(i) + 1));
    ReplayClock clock;
    // Only frame 10 leaves the grid and plays together with frame 9 at 900000. Frame 11 is back at
    // 1100000, so one bad stamp doesn't push later frames back.
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(clock.next(frames[std::size_t(i)]), std::uint64_t(i == 10 ? 9 : i) * 100000) << "frame " << i;
    EXPECT_EQ(replayTiming(frames).micros, 2900000u);
    EXPECT_EQ(replayTiming(frames).backwards, 1u);
    EXPECT_EQ(replayTiming(frames).firstBackwardsLine, 11u);
}

TEST(ReplayTiming, AClockSteppedBackCollapsesOrStartsASegmentAndTheMovedFramesAreCounted)
{
    // A hundred frames 0.1 s apart, the clock stepped 5 s back before the eleventh.
    std::vector<LoggedFrame> frames;
    // Here the shift stays for good, unlike the single stray stamp in the test above: frame 9 is
    // at 0.9 s from the start, frame 10 at -4.0 s, and the stamps reach 0.9 s again only with
    // frame 59.
    for (int i = 0; i < 100; ++i)
        frames.push_back(logged(1, 0x185, false, {}, 1000000000ull + std::uint64_t(i) * 100000 - (i >= 10 ? 5000000 : 0),
                                std::size_t(i) + 1));
    const struct
    {
        ClockSteps steps;
        std::uint64_t micros;
        std::uint64_t moved;
        std::uint64_t offsetOf30; // frame 30, stamped 2 s after the step
    } cases[] = {
        // Frames 10 to 58 are stamped before the latest (0.9 s) and play there; from 59 on at their stamps.
        {ClockSteps::Collapse, 4900000, 49, 900000},
        // Every frame keeps its spacing to the one before, the step itself plays at once; all after it
        // play 4.9 s later than stamped.
        {ClockSteps::Segment, 9800000, 90, 2900000},
    };
    for (const auto& c : cases)
    {
        // The summary and the clock are separate ways to the same schedule and are checked against
        // the same row, so a change to how steps are treated in one of them shows up if the other
        // doesn't follow.
        const ReplayTiming timing = replayTiming(frames, c.steps);
        EXPECT_EQ(timing.micros, c.micros) << int(c.steps);
        EXPECT_EQ(timing.moved, c.moved) << int(c.steps);
        // The step counts as one in both modes, since only frame 10 is earlier than its neighbour.
        // What differs is the number of frames moved: 49 for the frames 10 to 58, or 90 for the
        // frames 10 to 99.
        EXPECT_EQ(timing.backwards, 1u);
        EXPECT_EQ(timing.firstBackwardsLine, 11u);
        ReplayClock clock(c.steps);
        std::uint64_t offset = 0;
        for (int i = 0; i <= 30; ++i)
            offset = clock.next(frames[std::size_t(i)]);
        // Frame 30 is stamped 3.0 - 5 = -2.0 s from the start. Collapse still holds it at the
        // latest stamp, 0.9 s; Segment plays it 20 frames after the step, at 0.9 + 2.0 = 2.9 s.
        EXPECT_EQ(offset, c.offsetOf30) << int(c.steps);
    }
}

// ------------------------------------------------------------------ replay choices

TEST(ReplayChoices, ThePeersTheLogCarriesAndTheFramesOfLiveSenders)
{
    // Units 5 and 6 on adapter 1, the controller of device 91 on adapter 2.
    TreeDevices devices;
    // The pairs are adapter first, then node id. Both have to match throughout these checks,
    // because the same id on another bus is another device.
    devices.units = {{1, 5}, {1, 6}};
    // Device 91 is 0x5B, which is the low end of the 29-bit identifiers below: 0x1F10005B from the
    // node to its controller and 0x1F20005B from the controller.
    devices.controllers = {{2, 91}};
    const std::vector<LoggedFrame> log = {
        logged(1, 0x585, false, {0x60, 0x02, 0x20, 0, 0, 0, 0, 0}), // unit 5 answers
        logged(2, 0x1F20005B, true, {0x03, 0x22, 0x01, 0, 0, 0, 0, 0}),
        logged(3, 0x586, false, {0x60}), // unit 6's answer, but on another adapter
    };
    EXPECT_TRUE(logCarriesController(log, {2, 91}));
    EXPECT_FALSE(logCarriesController(log, {1, 91}));
    EXPECT_FALSE(logCarriesController(log, {2, 92}));
    // A unit plays from the log when the log carries what the unit says by itself.
    EXPECT_FALSE(logCarriesUnit(log, {1, 5})) << "an SDO answer only follows the node's request";
    const std::vector<LoggedFrame> units = {
        logged(1, 0x705, false, {0x05}),                      // unit 5's heartbeat
        logged(1, 0x186, false, {0, 0, 0, 0, 0, 0, 90, 1}),   // unit 6's reading
        logged(2, 0x707, false, {0x05}),                      // unit 7, on another adapter
        logged(1, 0x708, true, {0x05}),                       // unit 8's, but with a 29-bit identifier
    };
    // The node id is the low part of the identifier: 0x705 is the heartbeat of unit 5 and 0x186
    // the reading of unit 6. One such frame is enough, and it may be either kind. The same number
    // as a 29-bit identifier is something else, so 0x708 doesn't make a unit 8.
    EXPECT_TRUE(logCarriesUnit(units, {1, 5}));
    EXPECT_TRUE(logCarriesUnit(units, {1, 6}));
    EXPECT_FALSE(logCarriesUnit(units, {1, 7}));
    EXPECT_FALSE(logCarriesUnit(units, {2, 5}));
    EXPECT_FALSE(logCarriesUnit(units, {1, 8}));

    const struct
    {
        // A frame is live when a participant that runs in the rig sends it itself; playing it from
        // the log as well would put it on the bus twice. That covers the node's own frames and the
        // SDO answers of units in the tree, but not the readings of those units or the
        // controller's frames.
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

// Adapter 1's bus with an observer that keeps every frame it sees.
class ReplayThread : public ::testing::Test
{
protected:
    // The sensor manager is one object for the whole process, so it is reset before and after each
    // test; otherwise buses left by one test would show up in the next.
    void SetUp() override
    {
        Sensors::SensorManager::getInstance()->reset();
        bus = Sensors::SensorManager::getInstance()->openBus(1);
        // The callback runs on whichever thread delivers the frame, here the player's, while the
        // test reads the list on its own thread. So both sides take the mutex around it.
        subscription = bus->subscribe([this](const Sensors::CanBusFrame& f) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(f);
        });
    }
    void TearDown() override
    {
        // The subscription goes first, because its callback uses this fixture's list and mutex;
        // after that no frame can reach them. Then the fixture lets go of its bus, and only then
        // is the manager reset.
        subscription.reset();
        bus.reset();
        Sensors::SensorManager::getInstance()->reset();
    }
    // Polls until the flag is set or the time is up (generous: the machine may be busy).
    static bool waitFor(const std::atomic<bool>& flag, int milliseconds)
    {
        // Counts rounds of at least 1 ms, not time on a clock, so on a loaded machine the wait may
        // last longer than the number given, but not shorter. It ends early once the flag is set.
        for (int i = 0; i < milliseconds && !flag; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return flag;
    }

    std::shared_ptr<Sensors::CanBus> bus;
    std::mutex mutex;
    std::vector<Sensors::CanBusFrame> seen;
    Sensors::CanSubscription subscription;
};

TEST_F(ReplayThread, PlaysInOrderAsAPeerAndCountsWhatNobodyTakes)
{
    std::vector<LoggedFrame> frames = {
        logged(1, 0x101, false, {1}, 1000000), logged(1, 0x102, false, {2}, 1010000),
        logged(9, 0x103, false, {3}, 1010000), // adapter 9 is not served
        logged(1, 0x104, false, {4}, 1005000), // recorded before the one ahead of it: at once
    };
    // The end callback runs on the player's thread and writes the two plain counters before it
    // sets this flag. The test reads them only after it has seen the flag, and that order makes
    // them readable without a lock.
    std::atomic<bool> finished{false};
    std::uint64_t sent = 0, refused = 0;
    // Declared after the variables its callbacks capture by reference, so it is destroyed before
    // them.
    ReplayPlayer player(
        frames, [&](int cua) { return Sensors::SensorManager::getInstance()->getBus(cua); },
        [&](std::uint64_t s, std::uint64_t r) {
            sent = s;
            refused = r;
            finished = true;
        });
    // Taken before the start, so the time the thread needs to get going can only make the measured
    // distance longer. The lower bound at the end of the test therefore holds on a slow machine
    // too.
    const std::uint64_t startTick = Sensors::SensorManager::getTickCount();
    player.start();
    ASSERT_TRUE(waitFor(finished, 5000));
    // Four frames go in: three reach adapter 1, and the one for adapter 9, which was never opened,
    // is counted as refused. It doesn't stop the replay, since the last frame still arrives.
    EXPECT_EQ(sent, 3u);
    EXPECT_EQ(refused, 1u);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].frame.identifier, 0x101u);
    EXPECT_EQ(seen[1].frame.identifier, 0x102u);
    // The order of the log decides, not the stamps: 0x104 is stamped 5 ms before 0x102 but comes
    // after it on the bus.
    EXPECT_EQ(seen[2].frame.identifier, 0x104u);
    for (const auto& f : seen)
        EXPECT_NE(f.sender, Sensors::kCanEndpointHost) << "a peer's frame, not the library's";
    // Late frames are possible on a busy machine; early ones are a fault.
    EXPECT_GE(seen[1].tick, startTick + 10) << "not before the recorded 10 ms have passed";
}

TEST_F(ReplayThread, AfterABackwardsStampTheSpacingGoesOn)
{
    // 0, 300 ms, 100 ms (at once), 500 ms: the last waits its 200 ms after the
    // latest stamp, on the grid from the start: 500 ms.
    std::atomic<bool> finished{false};
    // The schedule that follows from these stamps is 0, 300, 300 and 500 ms after the start: the
    // third frame shares the time of the second, and the fourth adds only the 200 ms from the
    // latest stamp, 300, to its own.
    ReplayPlayer player({logged(1, 0x101, false, {}, 0), logged(1, 0x102, false, {}, 300000),
                         logged(1, 0x103, false, {}, 100000), logged(1, 0x104, false, {}, 500000)},
                        [&](int) { return bus; }, [&](std::uint64_t, std::uint64_t) { finished = true; });
    const std::uint64_t startTick = Sensors::SensorManager::getTickCount();
    player.start();
    ASSERT_TRUE(waitFor(finished, 10000));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), 4u);
    // Late is possible on a busy machine; early is the fault.
    EXPECT_GE(seen[3].tick, startTick + 500);
}

TEST_F(ReplayThread, SpeedAndLoop)
{
    {
        // Ten recorded seconds at 100 times the speed: a tenth of a second, far below ten.
        std::atomic<bool> finished{false};
        ReplayOptions fast;
        fast.speed = 100;
        ReplayPlayer player({logged(1, 0x101, false, {}, 0), logged(1, 0x102, false, {}, 10000000)},
                            [&](int) { return bus; }, [&](std::uint64_t, std::uint64_t) { finished = true; }, fast);
        const auto begin = std::chrono::steady_clock::now();
        player.start();
        // The limit of 8 s is shorter than the 10 s the log takes at normal speed, so a player
        // that ignores the speed runs into it and fails the next check. At 100 times the speed the
        // log needs 0.1 s.
        while (!finished && std::chrono::steady_clock::now() - begin < std::chrono::seconds(8))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(finished);
        EXPECT_EQ(player.progress().played, 2u);
        // The progress can still be read after the replay has ended, and then it must show both
        // frames played and no time left.
        EXPECT_EQ(player.progress().secondsLeft, 0.0);
    }
    {
        // A loop plays again and again and never reports an end; a log of one instant does not flood.
        bool finished = false;
        ReplayOptions loop;
        loop.loop = true;
        // Both frames have the same stamp, so a pass over this log takes no time by itself. Only
        // the player's minimum length of a pass keeps the loop from sending without a pause.
        ReplayPlayer player({logged(1, 0x101, false, {}, 5), logged(1, 0x102, false, {}, 5)}, [&](int) { return bus; },
                            [&](std::uint64_t, std::uint64_t) { finished = true; }, loop);
        const auto begin = std::chrono::steady_clock::now();
        player.start();
        while (player.progress().passes < 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        player.stop();
        // Three passes have been counted, but the last may be counted before its own minimum time
        // is over, so only two of the minimum lengths are certain to have passed. Two frames a
        // pass make at least six sent.
        EXPECT_GE(std::chrono::steady_clock::now() - begin, 2 * ReplayPlayer::kMinimumPass);
        EXPECT_GE(player.sent(), 6u);
        // The flag is a plain bool, since the callback must not run at all in a loop; it is read
        // only after stop().
        EXPECT_FALSE(finished);
    }
}

TEST_F(ReplayThread, StopEndsALongWaitAtOnce)
{
    bool finished = false;
    // The second frame is stamped 3600 s after the first, so the player is in an hour's wait when
    // the stop comes. The test can only end in time if stop() wakes that wait.
    ReplayPlayer player(
        {logged(1, 0x101, false, {1}, 0), logged(1, 0x102, false, {2}, 3600000000ull)},
        [&](int) { return bus; }, [&](std::uint64_t, std::uint64_t) { finished = true; });
    player.start();
    // Waits for the first frame to go out, so that the stop meets a player that is under way.
    // Stopped before that, the count of one below would not hold.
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
    // The rows end at different stages: no file, text that isn't XML, a node without an adapter or
    // a usable id, and a tree with nothing to run. Messages about a unit quote the attribute as it
    // is written, so 0x80 appears as 0x80 and not as 128.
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
        // A pair's units: CANopen node ids, both named.
        {"master129.xml", R"(<core><node name="Boom" type="LKS70SensorNode" masterid="129" slaveid="6" cuaid="1"/></core>)",
         "/Boom: attribute \"masterid\" = \"129\" is not a node id from 1 to 127"},
        {"master128.xml", R"(<core><node name="Boom" type="LKS70SensorNode" masterid="0x80" slaveid="6" cuaid="1"/></core>)",
         "/Boom: attribute \"masterid\" = \"0x80\" is not a node id from 1 to 127"},
        {"slave0.xml", R"(<core><node name="Boom" type="LKS70SensorNode" masterid="5" slaveid="0" cuaid="1"/></core>)",
         "/Boom: attribute \"slaveid\" = \"0\" is not a node id from 1 to 127"},
        {"slavetext.xml", R"(<core><node name="Boom" type="LKS70SensorNode" masterid="5" slaveid="six" cuaid="1"/></core>)",
         "/Boom: attribute \"slaveid\" = \"six\" is not a node id from 1 to 127"},
        {"noslave.xml", R"(<core><node name="Boom" type="LKS70SensorNode" id="3" masterid="5" cuaid="1"/></core>)",
         "/Boom: attribute \"slaveid\" is missing (a node id from 1 to 127)"},
        {"nomaster.xml", R"(<core><node name="Boom" type="LKS70SensorNode" id="3" slaveid="6" cuaid="1"/></core>)",
         "/Boom: attribute \"masterid\" is missing (a node id from 1 to 127)"},
        {"empty.xml", R"(<core><node name="Sensors"/></core>)", "holds no LKS70SensorNode"},
    };
    RigOutput output(stdout, false);
    for (const auto& c : cases)
    {
        // Each row boots from an empty manager, so nothing that an earlier failed boot had already
        // opened can change the result of this one.
        Sensors::SensorManager::getInstance()->reset();
        // For the row without content only a path is made up and no file is written, which is the
        // point of that row. Removing a file that doesn't exist at the end of the loop does no
        // harm: the call just returns false.
        const auto path = c.xml ? tempFile(c.name, c.xml)
                                : std::filesystem::temp_directory_path() / ("rig_test_" + std::to_string(::getpid()) + "_" + c.name);
        Rig rig(output);
        std::string error;
        EXPECT_FALSE(rig.boot(path.string(), error)) << c.name;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.name << " -> " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        std::filesystem::remove(path);
    }

    // The ends of the range boot, and the rig reads the ids as the node does.
    const auto edges = tempFile("edges.xml", R"(<core>
      <node name="Boom" type="LKS70SensorNode" masterid="1" slaveid="0x7F" cuaid="1"/>
      <node name="Arm" type="LKS70SensorNode" masterid="010" slaveid="11" cuaid="2"/></core>)");
    Sensors::SensorManager::getInstance()->reset();
    Rig rig(output);
    std::string error;
    EXPECT_TRUE(rig.boot(edges.string(), error)) << error;
    std::vector<std::pair<int, int>> units;
    for (const auto& u : rig.devices().units)
        units.emplace_back(u.cuaId, u.nodeId);
    // The list follows the tree, master before slave. It shows both ends of the range, 1 and 0x7F
    // = 127, and that "010" is read as decimal 10; read as octal it would be 8.
    EXPECT_EQ(units, (std::vector<std::pair<int, int>>{{1, 1}, {1, 127}, {2, 10}, {2, 11}}));
    std::filesystem::remove(edges);
    Sensors::SensorManager::getInstance()->reset();
}

// ------------------------------------------------------------------ a running rig

namespace {

// A booted and started rig whose output goes to a file that the test reads.
class RunningRig : public ::testing::Test
{
protected:
    // The output file is named after the running test and the process, so tests that run at the
    // same time in separate processes don't write into each other's file.
    void SetUp() override
    {
        Sensors::SensorManager::getInstance()->reset();
        mOutputPath = std::filesystem::temp_directory_path() /
                      ("rig_test_" + std::to_string(::getpid()) + "_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".out");
        mFile = std::fopen(mOutputPath.c_str(), "w");
        ASSERT_NE(mFile, nullptr);
        mOutput = std::make_unique<RigOutput>(mFile, false);
        mRig = std::make_unique<Rig>(*mOutput);
    }
    // The order is the reverse of the use: the rigs write through the output object and the output
    // object writes to the file, so the file is closed only when nobody can write to it any more.
    // Then the files go and the manager is reset.
    void TearDown() override
    {
        mDeviceRig.reset();
        mRig.reset();
        mOutput.reset();
        std::fclose(mFile);
        std::filesystem::remove(mOutputPath);
        for (const auto& path : mFiles)
            std::filesystem::remove(path);
        Sensors::SensorManager::getInstance()->reset();
    }

    // The order matters: tree, then log, then the set of bridged adapters, and only then the
    // start, because the rig decides from these which devices it simulates. A failed assertion in
    // here ends only this helper; the test that called it goes on.
    void boot(const std::string& xml, const std::string& replay = "", std::set<int> bridged = {})
    {
        const auto tree = treeFile(xml);
        std::string error;
        ASSERT_TRUE(mRig->boot(tree.string(), error)) << error;
        if (!replay.empty())
        {
            const auto log = tempFile(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                          ".log",
                                      replay);
            // Noted for removal before it is loaded, so that TearDown also deletes it when the
            // load fails and the assertion leaves this function.
            mFiles.push_back(log);
            ASSERT_TRUE(mRig->loadReplay(log.string(), error)) << error;
        }
        mRig->setBridgedAdapters(std::move(bridged));
        mRig->start();
    }
    // The tree's devices alone, in a rig of their own.
    void bootDevicesOnly(const std::string& xml)
    {
        const auto tree = treeFile(xml);
        mDeviceRig = std::make_unique<DeviceRig>(*mOutput);
        std::string error;
        ASSERT_TRUE(mDeviceRig->boot(tree.string(), error)) << error;
        mDeviceRig->start();
    }
    // The name comes from the running test, so a second tree in the same test would overwrite the
    // first.
    std::filesystem::path treeFile(const std::string& xml)
    {
        const auto tree = tempFile(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                       ".xml",
                                   xml);
        mFiles.push_back(tree);
        return tree;
    }

    // Opens the file afresh and reads it from the beginning each time, while the rig still has it
    // open for writing. It therefore shows what has reached the file so far, not a final text.
    std::string output() const
    {
        std::ifstream in(mOutputPath);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Commands run on the rig's own thread, so their answer appears some time after submit() has
    // returned; a single look would often be too early. The text is searched before the time is
    // checked, so output that is already there counts even at the deadline.
    bool outputHas(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(10)) const
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (output().find(text) == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // The part of a status line from its first " can" on.
    static std::string rates(const std::string& status) { return status.substr(status.find(" can")); }

    std::filesystem::path mOutputPath;
    std::FILE* mFile = nullptr;
    std::unique_ptr<RigOutput> mOutput;
    std::unique_ptr<Rig> mRig;
    std::unique_ptr<DeviceRig> mDeviceRig;
    std::vector<std::filesystem::path> mFiles;
};

// Units 5 and 6 on adapter 1 and the controller of device 91 on adapter 2, which is what the
// numbers in the tests below refer to. The two node types spell the adapter's attribute
// differently, cuaid and cua_id.
constexpr const char* kPairAndDrill = R"(<core>
  <node name="Boom" type="LKS70SensorNode" id="3" masterid="5" slaveid="6" cuaid="1"/>
  <node name="Drill" type="QuiloCommProtocolNode" id="91" device_id="1" cua_id="2"/>
</core>)";

} // namespace

TEST_F(RunningRig, AStatusAskedForBetweenTheSecondsKeepsTheLastFullSecondsRates)
{
    boot(kPairAndDrill);
    EXPECT_EQ(rates(mRig->statusLine(0.0)), " can1 -/s can2 -/s") << "no second has passed";
    // A little more than one second, so that one full window of counting is certain to be over
    // when the next status is asked for. Before that the rates read "-/s", as the check above
    // shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::string full = mRig->statusLine(1.1);
    EXPECT_EQ(full.find("-/s"), std::string::npos) << full;
    // With a frame every 200 ms about five fall into a full second, so a rate of 0 on can2 would
    // mean that the window was cut short by asking.
    EXPECT_EQ(full.find("can2 0/s"), std::string::npos) << "the protocol node talks every 200 ms: " << full;
    // At once again: the same window, not one of a few microseconds.
    EXPECT_EQ(rates(mRig->statusLine(1.1)), rates(full));
}

TEST_F(RunningRig, AnRvq4000UnitsOkFlagAndStatusTextAgree)
{
    // The pair's distance-ok flag is never set for an RVQ4000 unit; the status shows what the application gets.
    boot(R"(<core><node name="Mast" type="LKS70SensorNode" id="7" cuaid="1"/></core>)");
    std::string status;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls and builds the status at least once and then until the text appears or 10 s are over.
    // The position has to be polled first in each round, since the status line shows the result of
    // the last poll.
    do
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mRig->pollPositions();
        status = mRig->statusLine(0.0);
    } while (status.find("(OK)") == std::string::npos && std::chrono::steady_clock::now() < end);
    EXPECT_NE(status.find("Mast ok "), std::string::npos) << status;
    EXPECT_NE(status.find("(OK)"), std::string::npos) << status;
}

TEST_F(RunningRig, ACommandThatCannotRunSaysErrorFirst)
{
    boot(kPairAndDrill);
    Command command;
    std::string error;
    // The parser accepts this line, because 7 is a proper node id; that the tree has only units 5
    // and 6 is found when the rig runs the command. So the error must come through the output and
    // not from the parse.
    ASSERT_EQ(parseCommand("fail 7 dropout", command, error), ParseResult::Command);
    mRig->submit(command);
    EXPECT_TRUE(outputHas("error: fail: no simulated unit 7\n")) << output();
}

TEST_F(RunningRig, ABridgedAdapterGetsNoSimulatedDevicesTheOthersKeepTheirs)
{
    // The remote bus has the real units: a simulated one beside them would answer twice.
    boot(kPairAndDrill, "", {1});
    // A bridged adapter still belongs to the rig and has its bus; only the simulated devices on it
    // are left out.
    EXPECT_EQ(mRig->adapters(), (std::set<int>{1, 2}));
    // Looks through the recorded frames for a sender other than the library itself. With nothing
    // bridged in from outside, such a sender can only be a simulated device.
    const auto heardFromAPeer = [](const std::shared_ptr<Sensors::CanBus>& bus) {
        for (const auto& f : bus->getRecord())
            if (f.sender != Sensors::kCanEndpointHost)
                return true;
        return false;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!heardFromAPeer(mRig->bus(2)) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(heardFromAPeer(mRig->bus(2))) << "the simulated controller answers on can2";
    // Checked only after a device on can2 has been heard, so silence on can1 isn't just a rig that
    // hasn't got going yet.
    EXPECT_FALSE(heardFromAPeer(mRig->bus(1)));
    mRig->pollPositions();
    // Without a position there is no number to show: a stale -0.2000 m would read as a real distance.
    const std::string status = mRig->statusLine(0.0);
    // The pattern wants two dashes where a distance would stand, followed by the status text in
    // brackets, whatever that text says.
    EXPECT_TRUE(std::regex_search(status, std::regex(R"(\| Boom -- \([^)]*\) \|)"))) << status;

    Command command;
    std::string error;
    // "master" is resolved to its node id before the simulated unit is looked for, which is why
    // the error names unit 5 and not the word that was typed.
    ASSERT_EQ(parseCommand("fail master dropout", command, error), ParseResult::Command);
    mRig->submit(command);
    EXPECT_TRUE(outputHas("error: fail: no simulated unit 5\n")) << output();
}

TEST_F(RunningRig, ADevicesOnlyRigRunsTheTreesDevicesAndNoNode)
{
    // Only the simulated devices talk; the commands for devices work, those for nodes say there are none.
    bootDevicesOnly(kPairAndDrill);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (mDeviceRig->bus(2)->getRecord().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(mDeviceRig->bus(2)->getRecord().empty()) << "the controller sends its drilling length";
    // Gives a wrongly started node time to speak before the check that none does. Without the
    // pause the recorded frames could be too few to show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a heartbeat and position values would be out by now
    for (int cua : {1, 2})
        for (const auto& f : mDeviceRig->bus(cua)->getRecord())
            EXPECT_NE(f.sender, Sensors::kCanEndpointHost) << "a node's frame on can" << cua;
    // The units on can1 say what units say: the heartbeat and the reading of each, as their own.
    const auto heardOnCan1 = [&](std::uint32_t identifier) {
        for (const auto& f : mDeviceRig->bus(1)->getRecord())
            if (f.frame.identifier == identifier && f.sender != Sensors::kCanEndpointHost)
                return true;
        return false;
    };
    // One deadline for all four identifiers together, so the test waits at most 20 s here and not
    // 20 s for each. The bases plus 5 and 6 are the heartbeat and reading of the two units.
    const auto unitsEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (const std::uint32_t id : {Sensors::kLks70HeartbeatBase + 5, Sensors::kLks70ReadingBase + 5,
                                   Sensors::kLks70HeartbeatBase + 6, Sensors::kLks70ReadingBase + 6})
    {
        while (!heardOnCan1(id) && std::chrono::steady_clock::now() < unitsEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(heardOnCan1(id)) << std::hex << "no frame 0x" << id << " on can1";
    }
    const std::string status = mDeviceRig->statusLine(0.0);
    EXPECT_NE(status.find(" | unit 5 on can1 ok | unit 6 on can1 ok | controller of Drill (id 91) on can2 |"),
              std::string::npos)
        << status;

    // Two commands that concern devices and two that need a node, mixed, to show that a refused
    // one doesn't keep the next from running. "slave" stands for unit 6 of the tree.
    for (const char* line : {"fail slave quality", "calibrate", "reset", "ack notok"})
    {
        Command command;
        std::string error;
        ASSERT_EQ(parseCommand(line, command, error), ParseResult::Command) << line;
        mDeviceRig->submit(command);
    }
    EXPECT_TRUE(outputHas("fail: unit 6 fails until the node restarts it\n")) << output();
    EXPECT_TRUE(outputHas("error: calibrate: a devices-only rig runs no nodes\n")) << output();
    EXPECT_TRUE(outputHas("error: reset: a devices-only rig runs no nodes\n")) << output();
    EXPECT_TRUE(outputHas("ack: the controller acknowledges notok\n")) << output();
    // The unit keeps failing because no node is there to restart it. The status is read only after
    // the answer to the command has appeared, so the failure has taken effect by then.
    EXPECT_NE(mDeviceRig->statusLine(0.0).find("unit 6 on can1 failing"), std::string::npos);
}

TEST_F(RunningRig, ReplayReportsFramesForAdaptersTheTreeLacksAndStampsGoingBackOnce)
{
    boot(kPairAndDrill, "(1.0) can2 123#11\n(1.3) can2 123#12\n(1.1) can9 001#\n(1.1) can2 123#13\n"
                        "(1.0) can2 123#14\n(1.2) can9 001#\n");
    // Six lines less the two for can9 leave four to play. The can9 frames are taken out before the
    // replay starts, so they don't appear as refused.
    EXPECT_TRUE(outputHas("replay: done, 4 frames played, 0 refused")) << output();
    const std::string text = output();
    EXPECT_NE(text.find("replay: 2 frames on can9, an adapter the tree does not have, are not played\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("replay: 4 frames to play\n"), std::string::npos) << text;
    EXPECT_NE(text.find("replay: 2 frames are stamped earlier than the frame before them, the first on line 4; "
                        "they play without a wait\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(mRig->bus(9), nullptr);
}

namespace {

// Both pairs use the node ids 5 and 6 and differ only in their adapter, so code that looks a unit
// up by its id alone mixes them up.
constexpr const char* kTwoPairsOnTwoAdapters = R"(<core>
  <node name="BoomA" type="LKS70SensorNode" id="3" masterid="5" slaveid="6" cuaid="1"/>
  <node name="BoomB" type="LKS70SensorNode" id="4" masterid="5" slaveid="6" cuaid="2"/>
</core>)";

// An NMT command has identifier 0, the command in byte 0, where 1 is start, and the node in byte
// 1. The length is checked before the bytes are read. A start sent to node 0, which means all
// nodes, is not counted as one for this unit.
bool isNmtStartOf(const Sensors::CanBusFrame& f, unsigned char nodeId)
{
    return f.frame.identifier == 0x000 && f.frame.dataLength >= 2 && f.frame.data[0] == 0x01 &&
           f.frame.data[1] == nodeId;
}

} // namespace

TEST_F(RunningRig, TheSameUnitIdsOnTwoAdaptersAreTwoUnitsAndAFailureStaysOnItsAdapter)
{
    // Each pair reads its own bus's units 5 and 6; a failing unit on can2 is restarted on can2 only.
    const auto booted = std::chrono::steady_clock::now();
    boot(kTwoPairsOnTwoAdapters);
    std::string status;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        mRig->pollPositions();
        status = mRig->statusLine(0.0);
    } while ((status.find("BoomA ok") == std::string::npos || status.find("BoomB ok") == std::string::npos) &&
             std::chrono::steady_clock::now() < end);
    EXPECT_NE(status.find("BoomA ok "), std::string::npos) << status;
    EXPECT_NE(status.find("BoomB ok "), std::string::npos) << status;

    const auto submit = [&](const char* line) {
        Command command;
        std::string error;
        ASSERT_EQ(parseCommand(line, command, error), ParseResult::Command) << line;
        mRig->submit(command);
    };
    // The id alone fits two units here, so the command is refused with a hint at the longer form,
    // and neither unit fails. The failure that follows names its adapter.
    submit("fail 5 dropout");
    EXPECT_TRUE(outputHas("error: fail: unit 5 runs on can1 and can2; name one as can1:5\n")) << output();
    submit("fail can3:5 dropout");
    EXPECT_TRUE(outputHas("error: fail: no simulated unit can3:5\n")) << output();
    // Starts sent while the pairs came up are dropped from the records, so a start found from here
    // on can be put down to the failure that is submitted next.
    mRig->bus(1)->clearRecord();
    mRig->bus(2)->clearRecord();
    submit("fail can2:5 dropout");
    EXPECT_TRUE(outputHas("fail: unit 5 on can2 fails until the node restarts it\n")) << output();
    const auto restarted = [](const std::shared_ptr<Sensors::CanBus>& bus) {
        // Works on a copy of the record, since the bus goes on recording on other threads while
        // the search runs.
        const auto record = bus->getRecord();
        return std::any_of(record.begin(), record.end(), [](const Sensors::CanBusFrame& f) { return isNmtStartOf(f, 5); });
    };
    const auto restartEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!restarted(mRig->bus(2)) && std::chrono::steady_clock::now() < restartEnd)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        mRig->pollPositions(); // the nodes refresh their units when asked for a position
    }
    // Read right after the wait and before the age of the rig is checked: if the age is still
    // under 9 s then, it was so when this was read.
    const bool can1Restarted = restarted(mRig->bus(1));
    EXPECT_TRUE(restarted(mRig->bus(2))) << "BoomB restarts its master";
    // Ten activation intervals after boot every pair sends its initial activation: judge can1 only before.
    if (std::chrono::steady_clock::now() - booted < std::chrono::seconds(9))
    {
        EXPECT_FALSE(can1Restarted) << "BoomA's units work";
    }
}

TEST_F(RunningRig, ADevicesOnlyRigRunsTheSameIdsOnEachAdapter)
{
    bootDevicesOnly(kTwoPairsOnTwoAdapters);
    const std::string status = mDeviceRig->statusLine(0.0);
    EXPECT_NE(status.find(" | unit 5 on can1 ok | unit 6 on can1 ok | unit 5 on can2 ok | unit 6 on can2 ok |"),
              std::string::npos)
        << status;
    Command command;
    std::string error;
    ASSERT_EQ(parseCommand("fail can2:6 quality", command, error), ParseResult::Command);
    mDeviceRig->submit(command);
    EXPECT_TRUE(outputHas("fail: unit 6 on can2 fails until the node restarts it\n")) << output();
    // After the failure on can2 the unit with the same id on can1 must still be ok, and so must
    // its neighbour on can2; the search covers the three entries in one piece.
    EXPECT_NE(mDeviceRig->statusLine(0.0).find("unit 6 on can1 ok | unit 5 on can2 ok | unit 6 on can2 failing"),
              std::string::npos);
}

TEST_F(RunningRig, AForeignDevicesFramesAreReportedOnceAndChangeNothing)
{
    // Another CANopen device on can1, and units 5 and 6 heard on can2 where the tree has none.
    boot(kPairAndDrill);
    auto* manager = Sensors::SensorManager::getInstance();
    // A sender of its own, different from the library and from the simulated units, so the bus
    // delivers its frames as those of a further device.
    const Sensors::CanEndpointId device = Sensors::CanBus::newEndpoint();
    // Distances well away from the 0.50 that the simulated unit reports and with a good status, so
    // that if this reading got through to a unit it would be seen at the end.
    const Sensors::LKS70Reading far{1.5, 1.6, 99, Sensors::ELKS70STATUS::LKS70_OK};
    // Another thread may be delivering on a bus: wait until the library has had the frames.
    const auto heard = [&](std::uint64_t can1, std::uint64_t can2) {
        // The counters run on over both rounds, so the values to wait for are totals: 2 and 1
        // after the first round, 4 and 2 after the second. The limit of 20 s only keeps a lost
        // frame from hanging the test; the totals are checked again below.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((manager->getForeignFrameCount(1) < can1 || manager->getForeignFrameCount(2) < can2) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // The second round is what tests "once": the same frames come again after the first report and
    // must raise the counters without a second line.
    for (std::uint64_t round = 1; round <= 2; ++round)
    {
        mRig->bus(1)->send(Sensors::makeLKS70Heartbeat(0x10, Sensors::kLks70NmtOperational), device);
        mRig->bus(1)->send(Sensors::makeLKS70Reading(0x10, far), device);
        mRig->bus(2)->send(Sensors::makeLKS70Reading(5, far), device);
        heard(2 * round, round);
        mRig->pollPositions();
    }
    // Read without waiting, unlike the answers to commands: the report has to be written by the
    // time pollPositions() has returned.
    const std::string text = output();
    const std::string line16 = "can1: node 16 is no unit of the tree on this adapter; its frames are counted as "
                               "foreign and change nothing\n";
    const std::string line5 = "can2: node 5 is no unit of the tree on this adapter; its frames are counted as "
                              "foreign and change nothing\n";
    EXPECT_NE(text.find(line16), std::string::npos) << text;
    // The first and the last place found are the same only if the line occurs exactly once.
    EXPECT_EQ(text.find(line16), text.rfind(line16)) << "reported once: " << text;
    EXPECT_NE(text.find(line5), std::string::npos) << text;
    EXPECT_EQ(manager->getForeignFrameCount(1), 4u);
    EXPECT_EQ(manager->getForeignFrameCount(2), 2u);
    double min = 0, max = 0;
    unsigned char quality = 0;
    // Here the node id comes first and the adapter second, the other way round than in the pairs
    // of adapter and node id used elsewhere in these tests. The frame from node 5 came on can2, so
    // the unit 5 on can1 must not have taken it.
    manager->getLKS70SensorComponent(5, 1).getDistance(min, max, quality);
    EXPECT_EQ(min, 0.50) << "the simulated unit's reading stands";
    EXPECT_FALSE(manager->getLKS70SensorComponent(0x10, -1).getIsFound());
}

TEST(RigStop, StopsAtOnceWhileCommandsArrive)
{
    // The command thread waits for commands without a time limit: a stop that came between its check and its
    // wait would leave it waiting, and the join with it. The window is short, so a hang here is rare; under
    // ThreadSanitizer a stop flag set without the waiters' mutex is reported in every round.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> devNull(std::fopen("/dev/null", "w"), &std::fclose);
    ASSERT_NE(devNull, nullptr);
    RigOutput output(devNull.get(), false);
    Sensors::SensorManager::getInstance()->reset();
    Command command;
    std::string error;
    ASSERT_EQ(parseCommand("ack ok", command, error), ParseResult::Command); // answered at once: no controller
    // Both rigs share the command queue and its stop; the devices-only one also stops its units' thread, which
    // runs only for a tree with units.
    const auto tree = tempFile("stop_pair.xml", R"(<core>
      <node name="Boom" type="LKS70SensorNode" id="3" masterid="5" slaveid="6" cuaid="1"/></core>)");
    // Each call makes a new rig, since a rig is started and stopped only once in this test. The
    // plain Rig is never booted, so its command thread runs without a tree; the devices-only one
    // needs a tree with units, or its second thread would not run.
    const std::function<std::unique_ptr<LiveRig>()> makers[] = {
        [&] { return std::make_unique<Rig>(output); },
        [&]() -> std::unique_ptr<LiveRig> {
            auto rig = std::make_unique<DeviceRig>(output);
            std::string bootError;
            // A check that doesn't end the function, because the fatal kind returns without a
            // value, which a function that has to return a rig can't do.
            EXPECT_TRUE(rig->boot(tree.string(), bootError)) << bootError;
            return rig;
        },
    };
    for (const auto& make : makers)
        for (int round = 0; round < 300; ++round)
        {
            const std::unique_ptr<LiveRig> rig = make();
            rig->start();
            std::atomic<bool> sending{true};
            // Sends commands without a pause until it is told to stop, so that the command thread
            // goes back and forth between checking its queue and waiting just as the stop arrives.
            std::thread sender([&] {
                while (sending)
                    rig->submit(command);
            });
            // Gives up the processor 0 to 6 times, depending on the round, so that the stop falls
            // on different moments in the life of the command thread.
            for (int i = 0; i < round % 7; ++i)
                std::this_thread::yield();
            // The sender is still at work here, so submit() has to cope with a rig that is
            // stopping or has stopped. The sender is joined before the round ends and the rig is
            // destroyed, because it still uses the rig until then.
            rig->stop();
            sending = false;
            sender.join();
        }
    std::filesystem::remove(tree);
}
