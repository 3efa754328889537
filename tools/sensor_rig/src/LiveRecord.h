#pragma once

#include "sensor_rig/OutputRecord.h"
#include "sensor_rig/Rig.h"

#include "zysensors/CanBus.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SensorRig {

// --record in a real-time replay: the rows a virtual-time run writes, read on
// the real clock. Every 10 ms on a grid from start() it takes the tree's write
// lock and reads the nodes (every node at each interval, the changed ones
// between), stamped with the milliseconds since start(); the frames the nodes
// send are stamped as they go out. The file is written by its own thread,
// outside every lock. The protocol nodes' command column shows a command's
// final state only, as the rig's status does.
class LiveRecorder
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t kReadPeriodMs = 10;
    // Frames held between two reads beyond this are dropped and counted.
    static constexpr std::size_t kMaxHeldFrames = 100000;

    explicit LiveRecorder(Rig& rig) : mRig(rig) {}
    ~LiveRecorder();
    LiveRecorder(const LiveRecorder&) = delete;
    LiveRecorder& operator=(const LiveRecorder&) = delete;

    // After the rig's start(): its devices head the file. Opens the file and
    // starts reading; false with a one-line error.
    bool start(const std::string& path, std::uint64_t intervalMs, std::string& error);
    // Ends the reads and closes the file; false when it is incomplete.
    bool stop(std::string& error);

private:
    void run();
    std::uint64_t elapsedMs() const;

    Rig& mRig;
    OutputWriter mWriter;
    std::uint64_t mIntervalMs = 0;
    Clock::time_point mBegin;
    std::vector<Sensors::CanSubscription> mFrameWatch;

    std::mutex mFramesMutex;
    std::vector<FrameRow> mFrames;
    std::uint64_t mDroppedFrames = 0;

    std::mutex mStopMutex;
    std::condition_variable mStopWake;
    bool mStopping = false;
    std::thread mThread;
};

} // namespace SensorRig
