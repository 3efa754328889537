#pragma once

#include "socketcan/BusCondition.h"

#include <linux/can.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace SocketCan {

// What came with a received record in the socket's ancillary data.
struct ReceiveMeta
{
    std::uint64_t wireMicros = 0; // the kernel's receive time, microseconds since the epoch; 0 without
    bool hasDropCount = false;
    std::uint32_t dropCount = 0;  // SO_RXQ_OVFL: frames this socket dropped so far, wrapping at 2^32
    bool truncated = false;       // the record was longer than a frame (MSG_TRUNC)
};

// Reads SO_TIMESTAMPNS, SO_TIMESTAMP and SO_RXQ_OVFL from a received message.
ReceiveMeta readReceiveMeta(msghdr& message);

// One record from a non-blocking socket with recvmsg, and its ancillary data:
// the length read, or -errno.
ssize_t receiveRecord(int fd, can_frame& frame, ReceiveMeta& meta);

// Which of the receive options a socket got. `refused` has one line per option
// that the kernel refused, naming it, the cause and what is missing without it.
struct SocketOptions
{
    bool errorFrames = false;
    bool dropCounts = false;
    bool timestamps = false;
    std::vector<std::string> refused;
};

// Asks for error frames, the drop count and receive time stamps (in nanoseconds,
// else in microseconds); every refusal is checked and described.
SocketOptions applySocketOptions(int fd);

enum class LinkState
{
    Up,
    Down, // administratively down: the kernel refuses writes with ENETDOWN
    Gone, // no such interface any more (the adapter was unplugged)
};

// The controller's state and error counters as the kernel keeps them (netlink);
// not known for an interface without a controller (vcan) or a stopped one.
struct ControllerReading
{
    bool known = false;
    ControllerState state = ControllerState::Unknown;
    ErrorCounters counters;
};

// The kernel calls that the bridge's loop makes. The loop works on any descriptor
// that carries whole `struct can_frame` records, so tests put a socketpair behind
// this. Failures are values: a length, a count or a descriptor, or -errno.
class CanSocketIo
{
public:
    virtual ~CanSocketIo() = default;
    // A bound, non-blocking socket on the interface; -errno with the cause in
    // `error` otherwise. `options` says what the socket got.
    virtual int open(const std::string& interfaceName, std::string& error, SocketOptions& options) = 0;
    virtual void close(int fd) = 0;
    virtual ssize_t receive(int fd, can_frame& frame, ReceiveMeta& meta) = 0;
    virtual ssize_t send(int fd, const can_frame& frame) = 0;
    virtual int poll(pollfd* fds, nfds_t count, int timeoutMs) = 0;
    // The socket's pending error (SO_ERROR), cleared by reading it; 0 for none.
    virtual int takeError(int fd) = 0;
    virtual LinkState linkState(int fd, const std::string& interfaceName) = 0;
    virtual ControllerReading readController(const std::string& interfaceName) = 0;
};

// The kernel's raw CAN sockets.
class KernelCanIo : public CanSocketIo
{
public:
    int open(const std::string& interfaceName, std::string& error, SocketOptions& options) override;
    void close(int fd) override;
    ssize_t receive(int fd, can_frame& frame, ReceiveMeta& meta) override;
    ssize_t send(int fd, const can_frame& frame) override;
    int poll(pollfd* fds, nfds_t count, int timeoutMs) override;
    int takeError(int fd) override;
    LinkState linkState(int fd, const std::string& interfaceName) override;
    ControllerReading readController(const std::string& interfaceName) override;

private:
    bool mCountersKept = true; // the driver's error counters can be read (netlink)
};

} // namespace SocketCan
