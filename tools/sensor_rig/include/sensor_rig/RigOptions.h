#pragma once

#include "BusBackend.h"

#include "zysensors/CanDumpLog.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace SensorRig {

// The command line of sensor_rig.
struct RigOptions
{
    std::string treeFile;          // empty: the example tree
    double seconds = 0.0;          // 0: until a signal or "quit"
    std::string candumpFile;       // empty: the frame log as ZYSENSORS_CANDUMP says
    std::uint64_t candumpMaxBytes; // the frame log rotates at this size; 0: never
    std::string socketcandAddress; // "[HOST:]PORT"; empty: no socketcand server
    bool allowRemote = false;      // lets socketcand bind to a non-loopback address
    std::size_t maxClients = 64;   // socketcand clients served at once
    std::string replayFile;
    std::map<std::string, int> interfaceMap; // --map NAME=canN: a log's interface -> adapter
    double replaySpeed = 1.0;
    bool replayLoop = false;
    bool keepRunning = false; // after the replay's end
    bool clockStepSegments = false; // --clock-steps segment: a step back starts a new segment
    std::map<int, std::string> buses; // --bus N=URL: adapter N bridged onto a remote bus
    BusSettings busSettings;          // what --dead-link sets for every --bus bridge
    bool devicesOnly = false;         // the tree's simulated devices, served over socketcand, and no nodes
    bool virtualTime = false;         // the replay steps the clock and the updates, without waiting
    std::string commandsFile;         // --commands: the application's commands at log times
    std::string recordFile;           // --record: the nodes' outputs as CSV
    std::string expectFile;           // --expect: the outputs to compare with
    std::string junitFile;
    std::map<std::string, double> tolerances; // --tolerance COLUMN=VALUE
    std::uint64_t recordIntervalMs = 0;       // 0: the expected file's, else the default
    std::size_t maxRanges = 20;               // --max-ranges: ranges of differences listed
    std::set<std::string> simulated;          // --simulated: devices a record means to run simulated
    bool help = false;

    RigOptions();
};

// How many older files the frame log's rotation keeps, as for ZYSENSORS_CANDUMP.
constexpr unsigned kCandumpOlderFiles = Sensors::CanDumpLog::kDefaultOlderFiles;
// Longer runs than this are refused: the clock's time points hold about 292 years.
constexpr double kMaxSeconds = 1e9;
// The socketcand server's clients at once, at most.
constexpr std::size_t kMaxSocketcandClients = 100000;
constexpr double kMinReplaySpeed = 0.1;
constexpr double kMaxReplaySpeed = 100.0;
constexpr std::uint64_t kDefaultRecordIntervalMs = 100;
constexpr std::uint64_t kMinRecordIntervalMs = 10;
constexpr std::uint64_t kMaxRecordIntervalMs = 3600000;
constexpr std::size_t kMaxShownRanges = 100000;
// The keep-alive goes out every fifth of --dead-link, and TCP's own timers count in seconds.
constexpr double kMinDeadLinkSeconds = 0.5;
constexpr double kMaxDeadLinkSeconds = 3600.0;

const char* usageText();

// False with a one-line reason on an unknown option, a missing or bad value, an
// option given twice that takes one value, or one that needs another.
bool parseRigOptions(int argc, const char* const* argv, RigOptions& options, std::string& error);

} // namespace SensorRig
