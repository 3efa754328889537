/*
 * Opens non-blocking raw CAN sockets, each bound to one interface, and wraps the system calls on
 * them so that failures come back as values instead of through errno. A read goes through
 * receiveRecord(), which passes the ancillary data of the same message to readReceiveMeta(); what
 * that data holds depends on the options applySocketOptions() got before the bind. The
 * controller's state takes another path, netlink through libsocketcan, and needs the interface's
 * name but no descriptor. The caller holds the descriptor and closes it; the object itself
 * remembers only whether error counters can be read.
 */
#include "socketcan/CanSocketIo.h"

#include <libsocketcan.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace SocketCan {

namespace {

std::string causeOf(int error)
{
    return std::strerror(error);
}

// Room for a nanosecond and a microsecond time stamp and a drop count.
constexpr std::size_t kControlBytes =
    CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(timeval)) + CMSG_SPACE(sizeof(std::uint32_t));

} // namespace

ReceiveMeta readReceiveMeta(msghdr& message)
{
    ReceiveMeta meta;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
    {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        // cmsg_len counts the header too, so CMSG_LEN(0) is taken off to get the payload's size. A
        // payload shorter than its type is passed over, never read beyond its end.
        const std::size_t length = c->cmsg_len - CMSG_LEN(0);
        // Copied out: the control buffer gives no alignment for these types.
        if (c->cmsg_type == SCM_TIMESTAMPNS && length >= sizeof(timespec))
        {
            timespec t;
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            // A time before the epoch would become a huge unsigned number, so wireMicros stays 0
            // for it. 5 s and 1999999 ns give 5001999: the division cuts off what is below a
            // microsecond.
            if (t.tv_sec >= 0 && t.tv_nsec >= 0)
                meta.wireMicros = static_cast<std::uint64_t>(t.tv_sec) * 1000000u +
                                  static_cast<std::uint64_t>(t.tv_nsec) / 1000u;
        }
        else if (c->cmsg_type == SCM_TIMESTAMP && length >= sizeof(timeval))
        {
            timeval t;
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            if (t.tv_sec >= 0 && t.tv_usec >= 0)
                meta.wireMicros =
                    static_cast<std::uint64_t>(t.tv_sec) * 1000000u + static_cast<std::uint64_t>(t.tv_usec);
        }
        else if (c->cmsg_type == SO_RXQ_OVFL && length >= sizeof(std::uint32_t))
        {
            std::memcpy(&meta.dropCount, CMSG_DATA(c), sizeof meta.dropCount);
            // Tells a count of 0 from a message that came without one.
            meta.hasDropCount = true;
        }
    }
    return meta;
}

ssize_t receiveRecord(int fd, can_frame& frame, ReceiveMeta& meta)
{
    iovec data{&frame, sizeof frame};
    // Aligned for cmsghdr because the CMSG macros read the headers in place.
    alignas(cmsghdr) char control[kControlBytes];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0)
        return -errno;
    meta = readReceiveMeta(message);
    // The buffer holds exactly one can_frame, so a longer record returns the same length as a
    // whole one; only this flag tells them apart.
    meta.truncated = (message.msg_flags & MSG_TRUNC) != 0;
    return n;
}

SocketOptions applySocketOptions(int fd)
{
    SocketOptions got;
    // Gives 0 or the errno. The option's length is taken from the argument's type, so each value
    // needs exactly the type that the kernel expects, can_err_mask_t or int.
    const auto set = [fd](int level, int name, const auto& value) {
        return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
    };
    // All of them, bus errors included: the kernel sends those only with berr-reporting on.
    const can_err_mask_t errors = CAN_ERR_MASK;
    if (const int e = set(SOL_CAN_RAW, CAN_RAW_ERR_FILTER, errors))
        got.refused.push_back("the kernel refused CAN_RAW_ERR_FILTER (" + causeOf(e) +
                              "): bus-off, error-passive and no acknowledgement are not seen");
    else
        got.errorFrames = true;
    const int on = 1;
    if (const int e = set(SOL_SOCKET, SO_RXQ_OVFL, on))
        got.refused.push_back("the kernel refused SO_RXQ_OVFL (" + causeOf(e) +
                              "): frames it drops on receive are not counted");
    else
        got.dropCounts = true;
    // Microseconds are asked for only after nanoseconds were refused. With both refused,
    // `microseconds` holds the second cause and the first message is used; with only the first
    // refused, the milder one.
    const int nanoseconds = set(SOL_SOCKET, SO_TIMESTAMPNS, on);
    const int microseconds = nanoseconds == 0 ? 0 : set(SOL_SOCKET, SO_TIMESTAMP, on);
    got.timestamps = nanoseconds == 0 || microseconds == 0;
    if (microseconds != 0)
        got.refused.push_back("the kernel refused SO_TIMESTAMPNS and SO_TIMESTAMP (" + causeOf(microseconds) +
                              "): the frame log has the time of reading, not of the wire");
    else if (nanoseconds != 0)
        got.refused.push_back("the kernel refused SO_TIMESTAMPNS (" + causeOf(nanoseconds) +
                              "): receive times in microseconds (SO_TIMESTAMP)");
    return got;
}

int KernelCanIo::open(const std::string& interfaceName, std::string& error, SocketOptions& options)
{
    const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0)
    {
        // Kept before causeOf() runs, since later library calls may change errno.
        const int e = errno;
        error = causeOf(e);
        return -e;
    }
    // Each failure after socket() leaves through here, so the descriptor is not leaked.
    const auto fail = [&](int e, const std::string& cause) {
        ::close(fd);
        error = cause;
        return -e;
    };
    const unsigned index = ::if_nametoindex(interfaceName.c_str());
    // Binding to index 0 would mean every CAN interface, so an unknown name must end here.
    if (index == 0)
    {
        const int e = errno;
        return fail(e, "no interface " + interfaceName + " (" + causeOf(e) + ")");
    }
    // Set before bind(), so that the first frame received already comes with what was asked for.
    // `options` is filled even when the bind then fails.
    options = applySocketOptions(fd);
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(index);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        const int e = errno;
        return fail(e, causeOf(e));
    }
    return fd;
}

void KernelCanIo::close(int fd)
{
    ::close(fd);
}

ssize_t KernelCanIo::receive(int fd, can_frame& frame, ReceiveMeta& meta)
{
    return receiveRecord(fd, frame, meta);
}

ssize_t KernelCanIo::send(int fd, const can_frame& frame)
{
    // MSG_NOSIGNAL turns a closed peer, as a socketpair can have, into -EPIPE instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = ::send(fd, &frame, sizeof frame, MSG_DONTWAIT | MSG_NOSIGNAL);
    return n < 0 ? -errno : n;
}

int KernelCanIo::poll(pollfd* fds, nfds_t count, int timeoutMs)
{
    const int n = ::poll(fds, count, timeoutMs);
    return n < 0 ? -errno : n;
}

int KernelCanIo::takeError(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    // A failed query returns its own errno as if it were the pending error, so a bad descriptor
    // does not look like "no error". The value is positive, unlike the results of the other calls.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

LinkState KernelCanIo::linkState(int fd, const std::string& interfaceName)
{
    ifreq request{};
    // The request starts zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    // Only ENODEV means gone. Any other failure reads as down, which the bridge checks again
    // without giving up its socket.
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        return errno == ENODEV ? LinkState::Gone : LinkState::Down;
    // Only IFF_UP: a controller in bus-off loses its carrier but is reported by its error frames.
    return (request.ifr_flags & IFF_UP) ? LinkState::Up : LinkState::Down;
}

ControllerReading KernelCanIo::readController(const std::string& interfaceName)
{
    ControllerReading reading;
    int state = 0;
    if (::can_get_state(interfaceName.c_str(), &state) != 0)
        return reading;
    switch (state)
    {
    case CAN_STATE_ERROR_ACTIVE: reading.state = ControllerState::ErrorActive; break;
    case CAN_STATE_ERROR_WARNING: reading.state = ControllerState::ErrorWarning; break;
    case CAN_STATE_ERROR_PASSIVE: reading.state = ControllerState::ErrorPassive; break;
    case CAN_STATE_BUS_OFF: reading.state = ControllerState::BusOff; break;
    default: return reading; // stopped or sleeping: the interface is down
    }
    // Set only for the four states above, so a known reading never carries Unknown.
    reading.known = true;
    // Not every driver keeps its counters where netlink can read them; libsocketcan
    // says so on standard error each time, so it is asked once.
    can_berr_counter counters{};
    // The first failure, whatever its cause, ends the asking for the life of this object. The
    // state still counts as known; only the counters are missing.
    if (mCountersKept && ::can_get_berr_counter(interfaceName.c_str(), &counters) == 0)
        reading.counters = ErrorCounters{true, counters.txerr, counters.rxerr};
    else
        mCountersKept = false;
    return reading;
}

} // namespace SocketCan
