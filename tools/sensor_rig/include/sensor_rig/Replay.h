#pragma once

#include "zysensors/CanBus.h"
#include "zysensors/CanFrame.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace SensorRig {

// One line of a candump log: "(SECONDS.MICROS) canN ID#DATA".
struct LoggedFrame
{
    std::uint64_t micros = 0; // the recorded time
    int cuaId = 0;            // N of "canN"
    std::size_t line = 0;     // in the file, from 1
    bool errorFrame = false;  // an error frame; `frame.identifier` holds its class bits
    _TGENERIC_CAN_FRAME frame;
};

// A log's interface names that stand for an adapter ("vcan0" -> 2); other names must be canN.
using InterfaceMap = std::map<std::string, int>;

// Lines longer than this are refused while they are read, before they fill memory.
constexpr std::size_t kMaxLogLine = 4096;
// A log whose frames, played with their spacing, take longer than this is refused:
// about three years, so that even at the slowest speed the time points stay in range.
constexpr std::uint64_t kMaxReplayMicros = 100000000ull * 1000000ull;

// False with a one-line reason for a line that is not a classic CAN frame on a
// canN interface or one the map names. The reason quotes at most about 80
// characters of the line.
bool parseCandumpLine(const std::string& line, LoggedFrame& frame, std::string& error, const InterfaceMap& map = {});
// A frame as candump logs it and cansend takes it: "123#1122", "1F20005B#11.22",
// "123#R" or "123#R4"; the identifier has 3 hex digits (standard) or 8 (extended,
// or an error frame's class). Only `frame` and `errorFrame` change.
bool parseFrameText(const std::string& text, LoggedFrame& frame, std::string& error);
// "canN" as the adapter N.
bool parseInterfaceName(const std::string& name, int& cuaId, std::string& error);
// What a log holds that is not played: error frames say what a controller saw
// on the bus, and a remote request would be answered by nobody on our buses.
struct SkippedFrames
{
    std::uint64_t error = 0;
    std::uint64_t remote = 0;
};
// "skipped 1 error frames and 0 remote frames of the log", empty for none.
std::string describeSkipped(const SkippedFrames& skipped);

// What a frame stamped earlier than the latest stamp before it (a clock
// stepped back) does to the frames after it.
enum class ClockSteps
{
    // The frames up to the latest stamp play at once, those after it keep their spacing to it.
    Collapse,
    // The step starts a new segment: every frame keeps its spacing to the one before.
    Segment,
};

// How frames play: each waits for its stamp's distance to the latest stamp
// played before it. A frame stamped earlier than that plays without a wait, and
// the frames after it keep their spacing to the latest stamp rather than wait
// for the whole jump back.
inline std::uint64_t replayGap(std::uint64_t latestMicros, const LoggedFrame& frame)
{
    return frame.micros > latestMicros ? frame.micros - latestMicros : 0;
}
// Each frame's time from the first at speed 1, by replayGap (or, for
// ClockSteps::Segment, by the gap to the frame before); one pass over the log.
class ReplayClock
{
public:
    explicit ReplayClock(ClockSteps steps = ClockSteps::Collapse) : mSteps(steps) {}
    std::uint64_t next(const LoggedFrame& frame)
    {
        if (!mStarted)
        {
            mStarted = true;
            mLatest = frame.micros;
        }
        mOffset += replayGap(mLatest, frame);
        mLatest = mSteps == ClockSteps::Segment ? frame.micros : std::max(mLatest, frame.micros);
        return mOffset;
    }

private:
    ClockSteps mSteps;
    bool mStarted = false;
    std::uint64_t mLatest = 0; // for Segment: the frame before
    std::uint64_t mOffset = 0;
};
// Reads a log one data frame at a time, so that a log of any length takes the
// memory of one line. Blank lines are skipped, and so are error and remote
// frames, counted in skipped().
class CandumpReader
{
public:
    bool open(const std::string& path, std::string& error, const InterfaceMap& map = {},
              ClockSteps steps = ClockSteps::Collapse);
    // False at the end, and on a bad line with `error` naming file and line.
    bool next(LoggedFrame& frame, std::string& error);
    const SkippedFrames& skipped() const { return mSkipped; }

private:
    std::ifstream mIn;
    std::string mPath;
    InterfaceMap mMap;
    std::size_t mLine = 0;
    SkippedFrames mSkipped;
    ReplayClock mPlayed;
};
// Every data frame of the file in order, as CandumpReader reads them.
bool loadCandumpLog(const std::string& path, std::vector<LoggedFrame>& frames, std::string& error,
                    const InterfaceMap& map = {}, SkippedFrames* skipped = nullptr,
                    ClockSteps steps = ClockSteps::Collapse);
struct ReplayTiming
{
    std::uint64_t micros = 0;    // from the first frame to the last at speed 1 (ReplayClock)
    std::uint64_t backwards = 0; // frames stamped earlier than the one before
    std::size_t firstBackwardsLine = 0;
    std::uint64_t moved = 0; // frames that play at another time than their stamp's from the first
};
// ReplayTiming gathered one frame at a time.
class ReplayTimer
{
public:
    explicit ReplayTimer(ClockSteps steps = ClockSteps::Collapse) : mClock(steps) {}
    void add(const LoggedFrame& frame);
    const ReplayTiming& timing() const { return mTiming; }

private:
    ReplayClock mClock;
    ReplayTiming mTiming;
    bool mAny = false;
    std::uint64_t mFirst = 0;
    std::uint64_t mPrevious = 0;
};
ReplayTiming replayTiming(const std::vector<LoggedFrame>& frames, ClockSteps steps = ClockSteps::Collapse);

// The devices a booted tree talks to, by adapter.
struct TreeDevices
{
    struct Unit
    {
        int cuaId;
        unsigned char nodeId; // CANopen node id of an LKS-70 unit
    };
    struct Controller
    {
        int cuaId;
        unsigned char deviceId; // the protocol node's id
    };
    std::vector<Unit> units;
    std::vector<Controller> controllers;
};

// Whether the log carries the controller's messages to its node on its
// adapter. The rig then leaves the simulated controller out and lets the log
// play its part.
bool logCarriesController(const std::vector<LoggedFrame>& log, const TreeDevices::Controller& controller);
// The same for an LKS-70 unit: the log carries its heartbeats or readings.
bool logCarriesUnit(const std::vector<LoggedFrame>& log, const TreeDevices::Unit& unit);
// The same, one frame at a time.
bool carriesController(const LoggedFrame& frame, const TreeDevices::Controller& controller);
bool carriesUnit(const LoggedFrame& frame, const TreeDevices::Unit& unit);

// The tree's devices that a log carries, gathered one frame at a time.
class LogDevices
{
public:
    void add(const TreeDevices& devices, const LoggedFrame& frame);
    bool carries(const TreeDevices::Unit& unit) const { return mUnits.count({unit.cuaId, unit.nodeId}) > 0; }
    bool carries(const TreeDevices::Controller& c) const { return mControllers.count({c.cuaId, c.deviceId}) > 0; }

private:
    std::set<std::pair<int, unsigned char>> mUnits;
    std::set<std::pair<int, unsigned char>> mControllers;
};

// A frame that one of the tree's nodes sends: a start sequence's NMT and SDO
// frames to its units, a protocol message to its controller.
bool isNodeFrame(const TreeDevices& devices, int cuaId, const _TGENERIC_CAN_FRAME& frame);

// A frame whose sender runs live whatever the log holds, so that replaying it
// would put a second copy of that sender on the bus: the tree's own nodes
// (start sequences, protocol messages to the controller) and the LKS-70 units
// (their SDO answers).
bool isLiveFrame(const TreeDevices& devices, const LoggedFrame& frame);

struct ReplayOptions
{
    double speed = 1.0; // 2: twice as fast
    bool loop = false;  // from the start again after the end, until stopped
    ClockSteps steps = ClockSteps::Collapse;
};

// Plays frames onto their buses from a thread of its own, keeping the recorded
// spacing (see ReplayTiming) on a grid from the start, so waits do not add up.
// Each bus gets an endpoint of its own, so the frames reach every observer as a
// peer's.
class ReplayPlayer
{
public:
    using BusLookup = std::function<std::shared_ptr<Sensors::CanBus>(int cuaId)>;
    using Finished = std::function<void(std::uint64_t sent, std::uint64_t refused)>;

    // A pass of a loop lasts at least this long, so that a log of one instant does not flood the buses.
    static constexpr std::chrono::milliseconds kMinimumPass{10};

    struct Progress
    {
        std::size_t played = 0; // of this pass
        std::size_t total = 0;
        double secondsLeft = 0; // of this pass
        std::uint64_t passes = 0; // finished
    };

    ReplayPlayer(std::vector<LoggedFrame> frames, BusLookup busFor, Finished finished, ReplayOptions options = {});
    ~ReplayPlayer();
    ReplayPlayer(const ReplayPlayer&) = delete;
    ReplayPlayer& operator=(const ReplayPlayer&) = delete;

    void start();
    // Idempotent; the finished callback does not run for a stopped replay.
    void stop();

    std::uint64_t sent() const { return mSent.load(); }
    // Frames the bus did not take, and frames for an adapter that nobody serves.
    std::uint64_t refused() const { return mRefused.load(); }
    Progress progress() const;

private:
    void run();

    const std::vector<LoggedFrame> mFrames;
    const std::uint64_t mPassMicros; // one pass at speed 1
    std::atomic<std::uint64_t> mPlayedMicros{0}; // of this pass, at speed 1
    const BusLookup mBusFor;
    const Finished mFinished;
    const ReplayOptions mOptions;
    std::atomic<std::size_t> mPlayed{0};
    std::atomic<std::uint64_t> mPasses{0};
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mStop = false;
    std::atomic<std::uint64_t> mSent{0};
    std::atomic<std::uint64_t> mRefused{0};
    std::thread mThread;
};

} // namespace SensorRig
