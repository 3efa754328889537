#pragma once

#include "zysensors/CanBus.h"

#include "socketcan/BusCondition.h"
#include "socketcan/CanSocketIo.h"

#include "plumbing/BoundedInbox.h"
#include "wake_event/Backoff.h"
#include "wake_event/WakeEvent.h"

#include <linux/can.h>

#include <atomic>
#include <chrono>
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
// False for an identifier wider than its format (11 or 29 bits): trimmed, it would
// reach the wire as another frame.
bool fitsIdentifier(const _TGENERIC_CAN_FRAME& frame);

// "socketcan:IFACE" -> IFACE; false with a one-line reason.
bool parseSocketcanUrl(const std::string& text, std::string& interfaceName, std::string& error);

struct BridgeOptions
{
    // The back-off of reopening an interface that went away, as the socketcand client's.
    std::chrono::milliseconds firstReopen{500};
    std::chrono::milliseconds maxReopen{10000};
    // How often an interface that is down is looked at again.
    std::chrono::milliseconds linkCheck{100};
    // Null: the kernel's raw CAN sockets.
    std::shared_ptr<CanSocketIo> io;
};

struct BridgeCounters
{
    std::uint64_t framesToInterface = 0;
    std::uint64_t framesFromInterface = 0;
    std::uint64_t sendQueueDropped = 0;    // bus frames the bridge's queue could not take, or lost with the interface
    std::uint64_t txRetries = 0;           // writes refused by a full interface queue (ENOBUFS), written again later
    std::uint64_t writeErrors = 0;         // frames the kernel refused for good
    std::uint64_t errorFrames = 0;         // error frames from the controller, not put on the bus
    std::uint64_t malformedReads = 0;      // records not the size of a frame, or with over 8 data bytes
    std::uint64_t receiveOverflow = 0;     // frames the kernel dropped before we read them (SO_RXQ_OVFL)
    std::uint64_t refusedByBus = 0;
    std::uint64_t badIdentifiers = 0;      // bus frames whose identifier does not fit its format, never written
    std::uint64_t controllerRxOverflow = 0; // error frames saying the controller lost a received frame
    std::uint64_t controllerTxOverflow = 0; // ... or one it was to send
    std::uint64_t busOffs = 0;             // times the controller went bus-off
    std::uint64_t downs = 0;               // times the interface went down
    std::uint64_t reopens = 0;             // times the interface came back after it was gone
};

enum class BridgeLink
{
    Up,
    Down,   // the interface is down; the bus is offline
    BusOff, // the controller left the bus; the bus is offline until it is restarted
    Gone,   // the interface went away; the bus is offline while it is reopened
    Failed, // the loop itself failed; the bus is offline for good
};

// Bridges an in-process bus onto a Linux CAN interface through a raw CAN socket,
// as one endpoint of the bus. One thread does all socket work; the bus observer
// only fills a bounded queue, and frames read go onto the bus without waiting,
// so that a busy bus cannot make the socket's receive buffer overflow.
//
// A full interface queue (ENOBUFS) keeps the frame and writes it again after a
// short wait, in order. While the interface is down or its controller bus-off
// the bus is offline; an interface that goes away is reopened with a capped
// back-off. Each of these
// changes, and each change of the bus state that error frames report, is one
// record.
class SocketcanBridge
{
public:
    static constexpr std::size_t kSendQueueFrames = 256;
    // The wait after ENOBUFS, doubling while the queue stays full: the driver does
    // not signal POLLOUT when its queue has room again.
    static constexpr std::chrono::milliseconds kTxRetryFirst{1};
    static constexpr std::chrono::milliseconds kTxRetryCap{8};
    // Reads per round, so that a busy interface cannot keep the send path waiting.
    static constexpr int kReadsPerRound = 64;

    SocketcanBridge(std::shared_ptr<Sensors::CanBus> bus, std::string interfaceName, BridgeOptions options = {});
    ~SocketcanBridge(); // stop()
    SocketcanBridge(const SocketcanBridge&) = delete;
    SocketcanBridge& operator=(const SocketcanBridge&) = delete;

    // Opens and binds the socket; false with one line naming the interface and the
    // cause (no CAN in the kernel, no such interface). A receive option that the
    // kernel refuses is one record. Then serves in its own thread.
    bool start(std::string& error);
    void stop(); // idempotent
    std::string describe() const { return "socketcan:" + mInterface; }
    // "can1 socketcan:can0 up, error-passive, errors tx 130 rx 0, tx-retry 12, rx-overflow 0"
    std::string status() const;
    BridgeCounters counters() const;
    BridgeLink link() const;
    BusCondition busCondition() const;
    // Why the bridge stopped on its own ("" while it runs).
    std::string failure() const;
    // A wake-up ends the wait for the next reopen of a gone interface: it is tried at once.
    void retryNow() { mWake.wake(); }
    // When the next reopen is due while the interface is gone; max() otherwise.
    std::chrono::steady_clock::time_point nextReopen() const;

private:
    void serve();
    void enterLink(BridgeLink next, const std::string& cause);
    void handleSocketError(int error);
    void adoptSocket(int fd, const SocketOptions& options);
    void restartController();
    void comeUp();
    void checkController();
    void onErrorFrame(const can_frame& frame);
    void noteCondition(const std::string& change);
    void readFrames();
    void writeFrames(bool writable);
    void countDrops(const ReceiveMeta& meta);
    void record(int level, const std::string& text) const;

    std::shared_ptr<Sensors::CanBus> mBus;
    std::string mInterface;
    BridgeOptions mOptions;
    Sensors::CanSubscription mSubscription;
    Sensors::CanEndpointId mEndpoint = Sensors::kCanEndpointHost;
    WakeEvent mWake;
    // Bus frames for the interface; open while the link is up.
    Plumbing::BoundedInbox<_TGENERIC_CAN_FRAME> mSendQueue{kSendQueueFrames, mWake};
    std::atomic<bool> mStopping{false};
    std::thread mThread;

    // Used by the serving thread only (and by start() before it runs).
    int mSocket = -1;
    BusConditionTracker mTracker;
    std::uint32_t mLastDropCount = 0; // the kernel's count on the current socket
    bool mErrorFrames = false;        // the socket gets the controller's error frames
    Backoff mReopen;
    Backoff mTxWait{kTxRetryFirst, kTxRetryCap};
    std::chrono::steady_clock::time_point mWriteAfter{}; // after ENOBUFS
    bool mBlocked = false;                               // EAGAIN: wait for POLLOUT
    unsigned mReopenAttempts = 0;

    mutable std::mutex mMutex; // what follows
    BridgeCounters mCounters;
    BridgeLink mLink = BridgeLink::Up;
    BusCondition mCondition;
    ErrorCounters mErrorCounters;
    std::chrono::steady_clock::time_point mNextReopen = std::chrono::steady_clock::time_point::max();
    bool mDropCounts = false;
    std::string mFailure;
};

} // namespace SocketCan
