#pragma once

#include <linux/can.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace SocketCanTesting {

// A CAN controller played through the kernel's own slcan driver: a
// pseudo-terminal's slave side in line discipline N_SLCAN makes the kernel create
// a CAN interface (can0) whose controller is this object, on the master side.
// The driver's set-up commands (C, S6, O) are answered, the frames the host sends
// are kept, and the test writes what the controller reports: frames from other
// nodes ("t1238DEADBEEF01020304\r"), bus errors ("e1a\r": no acknowledgement;
// "e1o\r": a receive overflow) and states ("sw100000\r", "sp130000\r",
// "sb256000\r"). Needs root and the slcan module (the kernel CAN bench).
class SlcanController
{
public:
    enum class Peer
    {
        Acknowledging, // another node acknowledges every frame
        Absent,        // no other node: every frame is answered by "e1a\r"
    };

    SlcanController() = default;
    ~SlcanController(); // destroy()
    SlcanController(const SlcanController&) = delete;
    SlcanController& operator=(const SlcanController&) = delete;

    // The line and the interface; false with the cause.
    bool create(std::string& error);
    // Bitrate 500 kbit/s, then up.
    bool bringUp(std::string& error);
    // Both sides of the line closed: the kernel deletes the interface.
    void destroy();
    const std::string& name() const { return mName; }

    void setPeer(Peer peer) { mPeer = peer; }
    // A controller that stops reading its line: the interface's queue fills.
    void setReading(bool reading) { mReading = reading; }
    bool report(const std::string& line);
    // The next frame the host sent, waiting up to `timeout`.
    bool takeFrame(can_frame& frame, std::chrono::milliseconds timeout);

private:
    void serve();
    void handle(const std::string& command);

    int mMaster = -1;
    int mSlave = -1;
    std::string mName;
    std::atomic<Peer> mPeer{Peer::Acknowledging};
    std::atomic<bool> mReading{true};
    std::atomic<bool> mStopping{false};
    std::thread mThread;
    std::string mLine;

    std::mutex mMutex;
    std::condition_variable mArrived;
    std::deque<can_frame> mFrames;
};

// Runs "ip ARGS" quietly; its exit code.
int runIp(const std::string& args);

} // namespace SocketCanTesting
