#pragma once

#include "socketcan/CanSocketIo.h"

#include <linux/can/error.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace SocketCanTesting {

// An error frame as a controller reports it: its error classes, and the
// controller's state bits in data[1] (CAN_ERR_CRTL_...).
inline can_frame makeErrorFrame(canid_t classes, __u8 controller = 0)
{
    can_frame f{};
    f.can_id = CAN_ERR_FLAG | classes;
    f.can_dlc = CAN_ERR_DLC;
    f.data[1] = controller;
    return f;
}

// The kernel's side of a raw CAN socket, played over socketpair(AF_UNIX,
// SOCK_SEQPACKET): open() hands the bridge one end, and the test is the
// interface on the other. What a socketpair cannot do is scripted here: an
// interface going down (ENETDOWN) or away (ENODEV), a full interface queue
// (ENOBUFS), and the kernel's receive time stamp and drop count of a frame.
// The receive options are asked for on the socketpair with the real calls; the
// one that only a CAN socket has (CAN_RAW_ERR_FILTER) is taken as granted, as a
// CAN socket does, unless refuseErrorFilter() says otherwise.
class SocketpairCanIo : public SocketCan::CanSocketIo
{
public:
    SocketpairCanIo();
    ~SocketpairCanIo() override;
    SocketpairCanIo(const SocketpairCanIo&) = delete;
    SocketpairCanIo& operator=(const SocketpairCanIo&) = delete;

    // A frame from the wire to the bridge, with the kernel's receive time
    // (microseconds since the epoch; 0: the socketpair's own) and the socket's
    // drop count. False when no socket is open or its buffer is full.
    bool inject(const can_frame& frame, std::uint64_t wireMicros = 0,
                std::optional<std::uint32_t> dropCount = std::nullopt);
    // A record of any length, as a short read.
    bool injectBytes(const void* bytes, std::size_t length);
    // A frame the bridge wrote, waiting up to `timeout`; false when none came.
    bool take(can_frame& frame, std::chrono::milliseconds timeout);

    // The next `count` writes fail with `error` (ENOBUFS: the interface's queue is full).
    void failSends(int error, int count);
    // ip link set down / up: the socket reports ENETDOWN and refuses writes while down.
    void setDown();
    void setUp();
    // The adapter is unplugged: ENODEV on the socket, ENXIO on writes, and no
    // interface to open until plugIn().
    void unplug();
    // `up` false: the adapter comes back administratively down.
    void plugIn(bool up = true);

    // The kernel refuses CAN_RAW_ERR_FILTER on the next open.
    void refuseErrorFilter();
    // What readController() gives (netlink): not known by default, as on vcan.
    void setController(const SocketCan::ControllerReading& reading);
    // The next `count` receives fail with `error`.
    void failReceives(int error, int count);
    // The socket reports POLLHUP from now on, or POLLERR once, with no pending error.
    void hangUp();
    void raisePollErrorOnce();
    // The next poll fails with `error` (the loop's own failure).
    void failPollOnce(int error);
    // Polls wait here until released, so that a test can fill the socket first.
    void holdPolls(bool hold);
    // Manual time for the waits without the socket (the back-off before a reopen):
    // each returns at once as if its timeout ran out, and setUp()/plugIn() do not
    // cut it short.
    void manualReopenTime();

    int opens() const;
    int sendsRefused() const;
    // The bridge holds a socket that it has not closed.
    bool socketOpen() const;
    // The timeouts of the polls that watched the bridge's socket, and of those that did not.
    std::vector<int> socketPollTimeouts() const;
    std::vector<int> reopenWaits() const;
    // The most receive calls between two polls.
    int mostReceivesPerPoll() const;
    // Polls that waited for room to write (POLLOUT on the bridge's socket).
    int pollsForRoom() const;

    int open(const std::string& interfaceName, std::string& error, SocketCan::SocketOptions& options) override;
    void close(int fd) override;
    ssize_t receive(int fd, can_frame& frame, SocketCan::ReceiveMeta& meta) override;
    ssize_t send(int fd, const can_frame& frame) override;
    int poll(pollfd* fds, nfds_t count, int timeoutMs) override;
    int takeError(int fd) override;
    SocketCan::LinkState linkState(int fd, const std::string& interfaceName) override;
    SocketCan::ControllerReading readController(const std::string& interfaceName) override;

private:
    struct Scripted
    {
        std::uint64_t wireMicros = 0;
        std::optional<std::uint32_t> dropCount;
    };
    bool write(const void* bytes, std::size_t length, const Scripted& meta);
    void wakeLocked() const;

    int mEvent = -1; // wakes the bridge's poll when the script changes

    mutable std::mutex mMutex;
    int mBridgeFd = -1;
    int mPeerFd = -1;
    std::deque<Scripted> mScripted; // one per record on the way to the bridge
    bool mPresent = true;
    bool mUp = true;
    int mPendingError = 0;
    int mFailError = 0;
    int mFailCount = 0;
    int mOpens = 0;
    int mRefused = 0;
    bool mRefuseErrorFilter = false;
    SocketCan::ControllerReading mController;
    int mFailReceiveError = 0;
    int mFailReceiveCount = 0;
    bool mHungUp = false;
    bool mPollErrorOnce = false;
    int mFailPollError = 0;
    bool mHeld = false;
    std::condition_variable mReleased;
    bool mManualReopenTime = false;
    std::vector<int> mSocketPollTimeouts;
    std::vector<int> mReopenWaits;
    int mReceivesSincePoll = 0;
    int mMostReceivesPerPoll = 0;
    int mPollsForRoom = 0;
};

} // namespace SocketCanTesting
