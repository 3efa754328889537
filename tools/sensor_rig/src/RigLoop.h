#pragma once

#include "sensor_rig/BusBackends.h"
#include "sensor_rig/LiveRig.h"
#include "sensor_rig/RigOutput.h"

#include "zysensors/CanBus.h"

#include <chrono>

namespace SensorRig {

// The live rig's main loop: the application's reads ten times a second, the
// status once a second, standard input's lines dispatched as commands, until
// the deadline, "quit", or a byte on the signal descriptor.
class RigLoop
{
public:
    using Clock = std::chrono::steady_clock;

    RigLoop(LiveRig& rig, BusBackends& backends, RigOutput& output, int signalFd)
        : mRig(rig), mBackends(backends), mOutput(output), mSignalFd(signalFd)
    {
    }

    // Runs until the end; `seconds` 0: no deadline. Closed input does not end it;
    // with `untilFinished` the rig's own end does, after one more status.
    void run(Clock::time_point begin, double seconds, bool untilFinished);

private:
    void printStatus();
    void sendFrame(const Command& command);
    void onLine(const std::string& line, bool overlong);
    // Waits for input or a signal until `wake`; false when the loop must end.
    bool waitAndRead(Clock::time_point wake);

    LiveRig& mRig;
    BusBackends& mBackends;
    RigOutput& mOutput;
    const int mSignalFd;
    Clock::time_point mBegin;
    bool mInputOpen = true;
    bool mQuit = false;
    std::string mLine;
    bool mOverlong = false;
    // Typed frames come from a peer of their own, so that every observer hears them.
    const Sensors::CanEndpointId mTypedFrames = Sensors::CanBus::newEndpoint();
};

} // namespace SensorRig
