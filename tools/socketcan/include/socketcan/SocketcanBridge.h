#pragma once

#include "zysensors/CanBus.h"

#include "wake_event/WakeEvent.h"

#include <linux/can.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace SocketCan {

// Our frame to the kernel's and back. Identifiers keep their width (11 or 29
// bits) and remote requests their flag and length; the kernel's error frames
// are no bus traffic and are refused.
can_frame toKernelFrame(const _TGENERIC_CAN_FRAME& frame);
// False for an error frame or a length above 8.
bool fromKernelFrame(const can_frame& kernel, _TGENERIC_CAN_FRAME& frame);

// "socketcan:IFACE" -> IFACE; false with a one-line reason.
bool parseSocketcanUrl(const std::string& text, std::string& interfaceName, std::string& error);

struct BridgeCounters
{
    std::uint64_t framesToInterface = 0;
    std::uint64_t framesFromInterface = 0;
    std::uint64_t sendQueueDropped = 0; // bus frames the interface could not take in time
    std::uint64_t writeErrors = 0;      // frames the kernel refused (e.g. ENOBUFS on a full interface queue)
    std::uint64_t errorFrames = 0;      // error frames from the controller, not put on the bus
    std::uint64_t refusedByBus = 0;
};

// Bridges an in-process bus onto a Linux CAN interface through a raw CAN socket,
// as one endpoint of the bus. One thread does all socket work; the bus observer
// only fills a bounded queue.
class SocketcanBridge
{
public:
    static constexpr std::size_t SEND_QUEUE_FRAMES = 256;

    SocketcanBridge(std::shared_ptr<Sensors::CanBus> bus, std::string interfaceName);
    ~SocketcanBridge(); // stop()
    SocketcanBridge(const SocketcanBridge&) = delete;
    SocketcanBridge& operator=(const SocketcanBridge&) = delete;

    // Opens and binds the socket; false with one line naming the interface and the
    // cause (no CAN in the kernel, no such interface). Then serves in its own thread.
    bool start(std::string& error);
    void stop(); // idempotent
    std::string describe() const { return "socketcan:" + mInterface; }
    BridgeCounters counters() const;
    // Why the bridge stopped on its own ("" while it runs).
    std::string failure() const;

private:
    void serve();

    std::shared_ptr<Sensors::CanBus> mBus;
    std::string mInterface;
    Sensors::CanSubscription mSubscription;
    int mSocket = -1;
    WakeEvent mWake;
    std::atomic<bool> mStopping{false};
    std::thread mThread;

    mutable std::mutex mMutex; // the send queue, the counters and the failure
    std::deque<_TGENERIC_CAN_FRAME> mSendQueue;
    BridgeCounters mCounters;
    std::string mFailure;
};

} // namespace SocketCan
