#pragma once

#include "zysensors/CanBus.h"
#include "zysensors/CanFrame.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SensorRig {

// One line of a candump log: "(SECONDS.MICROS) canN ID#DATA".
struct LoggedFrame
{
    std::uint64_t micros = 0; // the recorded time
    int cuaId = 0;            // N of "canN"
    _TGENERIC_CAN_FRAME frame;
};

// False with a one-line reason for a line that is not a classic CAN frame on a canN interface.
bool parseCandumpLine(const std::string& line, LoggedFrame& frame, std::string& error);
// Every frame of the file in order; blank lines are skipped. The error names file and line.
bool loadCandumpLog(const std::string& path, std::vector<LoggedFrame>& frames, std::string& error);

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

// A frame whose sender runs live whatever the log holds, so that replaying it
// would put a second copy of that sender on the bus: the tree's own nodes
// (start sequences, protocol messages to the controller) and the LKS-70 units
// (their SDO answers). A unit is always simulated, because its readings reach
// the library's device table directly and no log carries them.
bool isLiveFrame(const TreeDevices& devices, const LoggedFrame& frame);

// Plays frames onto their buses from a thread of its own, keeping the recorded
// spacing from the first frame on. Each bus gets an endpoint of its own, so the
// frames reach every observer as a peer's. A frame recorded earlier than the one
// before it goes out at once.
class ReplayPlayer
{
public:
    using BusLookup = std::function<std::shared_ptr<Sensors::CanBus>(int cuaId)>;
    using Finished = std::function<void(std::uint64_t sent, std::uint64_t refused)>;

    ReplayPlayer(std::vector<LoggedFrame> frames, BusLookup busFor, Finished finished);
    ~ReplayPlayer();
    ReplayPlayer(const ReplayPlayer&) = delete;
    ReplayPlayer& operator=(const ReplayPlayer&) = delete;

    void start();
    // Idempotent; the finished callback does not run for a stopped replay.
    void stop();

    std::uint64_t sent() const { return mSent.load(); }
    // Frames the bus did not take, and frames for an adapter that nobody serves.
    std::uint64_t refused() const { return mRefused.load(); }

private:
    void run();

    const std::vector<LoggedFrame> mFrames;
    const BusLookup mBusFor;
    const Finished mFinished;
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mStop = false;
    std::atomic<std::uint64_t> mSent{0};
    std::atomic<std::uint64_t> mRefused{0};
    std::thread mThread;
};

} // namespace SensorRig
