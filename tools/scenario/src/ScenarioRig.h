#pragma once

#include "sensor_rig/OutputRecord.h"
#include "sensor_rig/RigCommands.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Sensors {
struct CanBusFrame;
}

namespace Scenario {

// One frame on one bus, as the scenario sees it: its virtual time in ms from the start.
struct BusFrame
{
    std::uint64_t ms = 0;
    int bus = 0;
    std::uint32_t id = 0;
    bool extended = false;
    bool remote = false;
    std::uint8_t length = 0;
    std::array<std::uint8_t, 8> data{};
};

// One log record of the tree, stamped with the virtual time it was read at.
struct LogRecord
{
    std::uint64_t ms = 0;
    int level = 0;
    std::string function;
    std::string text;
};

// A frame a log source plays at a virtual time, as a peer on its bus.
struct PlannedFrame
{
    std::uint64_t ms = 0;
    int bus = 0;
    std::uint32_t id = 0;
    bool extended = false;
    bool remote = false;
    std::vector<std::uint8_t> data;
};

struct BusCounters
{
    int bus = 0;
    std::uint64_t sent = 0;
    std::uint64_t refused = 0; // the transmit queue was full
    std::uint64_t lost = 0;    // dropped or failed by a fault
};

// The rig of one scenario: the tree booted on the manual clock, its simulated
// devices, the frames of log sources, and a record of every frame and log record,
// all stepped in the calling thread. The clock and the updater are process-wide,
// so one rig is live at a time: a second is refused (std::logic_error) until the
// first is closed.
class ScenarioRig
{
public:
    ScenarioRig();
    ~ScenarioRig();
    ScenarioRig(const ScenarioRig&) = delete;
    ScenarioRig& operator=(const ScenarioRig&) = delete;

    // The first steps, in this order; false with a one-line error.
    bool boot(const std::string& treeFile, std::string& error);
    // A candump log, its first frame at the start, with its recorded spacing; before start().
    bool loadLog(const std::string& path, const std::map<std::string, int>& interfaces, std::string& error);
    // Buses whose devices are not simulated: the scenario or a log plays them; before start().
    void setUnsimulated(const std::set<int>& buses);
    // Frames played as a peer's at their times; before start().
    void addFrames(const std::vector<PlannedFrame>& frames);
    void start();

    // Steps at most `maxMs` one-millisecond ticks and returns after the first
    // tick that put a frame on a bus, logged a record or read the outputs (every
    // 10 ms), so that a caller can judge a condition at the moment it may have
    // changed. Returns the ticks stepped.
    std::uint64_t advance(std::uint64_t maxMs);
    void runFor(std::uint64_t ms);
    std::uint64_t now() const { return mNow; }

    // A command line as typed into sensor_rig; false with the parser's or the device's error.
    bool command(const std::string& line, std::string& error);
    // The application's last protocol command as the output rows show it, and whether it still runs.
    std::string commandState() const;
    bool commandRunning() const;
    // The last command's final result ("COMMAND_SENT_ACK_TIMEOUT", "given up"); empty while it runs.
    std::string commandResult() const;

    // Sends a frame on a bus as a peer; false when the bus did not take it.
    bool send(int bus, std::uint32_t id, bool extended, bool remote, const std::vector<std::uint8_t>& data,
              std::string& error);

    // The rows --record writes: every node's at each 100 ms, and a node's at each 10 ms read that changed it.
    std::vector<SensorRig::OutputRow> rows(std::size_t from) const;
    // The bus drops (or fails) the next `count` frames (0: all), only those with
    // `identifier` when it is given; false for a bus the tree does not have.
    bool setFault(int bus, bool fail, std::uint32_t count, bool matchIdentifier, std::uint32_t identifier);
    bool clearFault(int bus);

    // Every node's outputs now, one row per node.
    std::vector<SensorRig::OutputRow> outputs();
    // What was recorded from `from` on (indexes into the whole record).
    std::vector<BusFrame> frames(std::size_t from) const;
    std::size_t frameCount() const;
    std::vector<LogRecord> logs(std::size_t from) const;
    std::size_t logCount() const;
    // The rig's own lines (what sensor_rig prints on standard output).
    std::vector<std::string> lines(std::size_t from);
    std::vector<BusCounters> counters() const;
    std::vector<int> buses() const;

    // Ends the tree and the devices; idempotent. The records stay readable.
    void close();
    bool closed() const { return mClosed; }

private:
    struct State;
    void record(int bus, const Sensors::CanBusFrame& frame);
    void takeRows();
    void drainLogs();

    std::unique_ptr<State> mState;
    std::uint64_t mNow = 0;
    bool mStarted = false;
    bool mClosed = false;
};

} // namespace Scenario
