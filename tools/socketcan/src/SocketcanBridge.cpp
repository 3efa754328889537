/*
 * Moves CAN frames between an in-process bus and a raw kernel socket. start() opens the socket,
 * subscribes an observer to the bus and launches serve(), the thread that polls, reads and writes.
 * Outgoing frames pass from the observer through mSendQueue into the thread's own pending list and
 * on to the socket; incoming ones are read, converted and sent to the bus under the subscription's
 * endpoint. mMutex guards what the two sides share.
 */
#include "socketcan/SocketcanBridge.h"

#include "zylog/Streamer.h"

#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace SocketCan {

namespace {

// Reads per round, so that a busy interface cannot keep the send path waiting.
constexpr int READS_PER_ROUND = 64;

} // namespace

can_frame toKernelFrame(const _TGENERIC_CAN_FRAME& frame)
{
    can_frame kernel{};
    // The mask comes before the flags so that stray high bits cannot pose as flags: an 11-bit
    // 0xFFFFF923 becomes 0x123.
    kernel.can_id = frame.extendedId ? (frame.identifier & CAN_EFF_MASK) | CAN_EFF_FLAG
                                     : frame.identifier & CAN_SFF_MASK;
    if (frame.remoteRequest)
        kernel.can_id |= CAN_RTR_FLAG;
    // This length also bounds the copy into the 8-byte data array below; a dataLength of 12 goes
    // out as 8.
    kernel.can_dlc = static_cast<__u8>(frame.dataLength > 8 ? 8 : frame.dataLength);
    if (!frame.remoteRequest)
        std::memcpy(kernel.data, frame.data, kernel.can_dlc);
    return kernel;
}

bool fromKernelFrame(const can_frame& kernel, _TGENERIC_CAN_FRAME& frame)
{
    // Checked before anything is written, so a refusal leaves the caller's frame unchanged; the
    // length check also bounds the memcpy below.
    if ((kernel.can_id & CAN_ERR_FLAG) || kernel.can_dlc > 8)
        return false;
    _TGENERIC_CAN_FRAME out;
    out.extendedId = (kernel.can_id & CAN_EFF_FLAG) ? 1 : 0;
    out.identifier = kernel.can_id & (out.extendedId ? CAN_EFF_MASK : CAN_SFF_MASK);
    out.remoteRequest = (kernel.can_id & CAN_RTR_FLAG) ? 1 : 0;
    out.dataLength = kernel.can_dlc;
    if (!out.remoteRequest)
        std::memcpy(out.data, kernel.data, kernel.can_dlc);
    frame = out;
    return true;
}

bool parseSocketcanUrl(const std::string& text, std::string& interfaceName, std::string& error)
{
    const std::string scheme = "socketcan:";
    const std::string name = text.compare(0, scheme.size(), scheme) == 0 ? text.substr(scheme.size()) : "";
    // The scheme takes 10 characters, so "socketcan:can0" leaves "can0", while any other prefix
    // leaves an empty name that is refused here. IFNAMSIZ counts the terminating null as well,
    // hence >=.
    if (name.empty() || name.size() >= IFNAMSIZ || name.find_first_of("/ \t:") != std::string::npos)
    {
        error = "expected socketcan:IFACE (as socketcan:can0 or socketcan:vcan0), not '" + text + "'";
        return false;
    }
    interfaceName = name;
    return true;
}

SocketcanBridge::SocketcanBridge(std::shared_ptr<Sensors::CanBus> bus, std::string interfaceName)
    : mBus(std::move(bus)), mInterface(std::move(interfaceName))
{
}

SocketcanBridge::~SocketcanBridge()
{
    // serve() polls and reads mSocket, so the thread has to be finished before the descriptor is
    // closed.
    stop();
    if (mSocket >= 0)
        ::close(mSocket);
}

BridgeCounters SocketcanBridge::counters() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCounters;
}

std::string SocketcanBridge::failure() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFailure;
}

bool SocketcanBridge::start(std::string& error)
{
    // stop() leaves the socket open until destruction, so a bridge that was stopped is refused
    // here too.
    if (mSocket >= 0)
    {
        error = "the bridge is already started";
        return false;
    }
    // The callers turn errno into text before this runs, so close() cannot alter the message.
    // Setting mSocket back to -1 lets start() be tried again.
    const auto failWith = [&](const std::string& cause) {
        error = "cannot open " + describe() + ": " + cause;
        if (mSocket >= 0)
            ::close(mSocket);
        mSocket = -1;
        return false;
    };
    mSocket = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (mSocket < 0)
        return failWith(std::strerror(errno));
    const unsigned index = ::if_nametoindex(mInterface.c_str());
    if (index == 0)
        return failWith(std::string("no interface ") + mInterface + " (" + std::strerror(errno) + ")");
    // Error frames are asked for so that they can be counted, not passed on.
    const can_err_mask_t errors = CAN_ERR_MASK;
    ::setsockopt(mSocket, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors);
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(index);
    if (::bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return failWith(std::strerror(errno));
    std::string why;
    if (!mWake.open(why))
        return failWith(why);

    mStopping = false;
    mSubscription = mBus->subscribe([this](const Sensors::CanBusFrame& f) {
        bool wakeUp = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // After a failure the thread is gone and nothing empties the queue, so later frames
            // are only counted.
            if (mSendQueue.size() >= SEND_QUEUE_FRAMES || !mFailure.empty())
                ++mCounters.sendQueueDropped;
            else
            {
                // Only the first frame in an empty queue needs a wake-up; those behind it leave in
                // the same swap in serve().
                wakeUp = mSendQueue.empty();
                mSendQueue.push_back(f.frame);
            }
        }
        if (wakeUp)
            mWake.wake();
    });
    // Started last, because serve() relies on the subscription's endpoint and the wake descriptor
    // from its first round.
    mThread = std::thread([this] { serve(); });
    return true;
}

void SocketcanBridge::stop()
{
    // The thread goes first, since serve() uses mSubscription for as long as it runs.
    mWake.stop(mThread, mStopping);
    mSubscription.reset();
}

void SocketcanBridge::serve()
{
    std::deque<_TGENERIC_CAN_FRAME> pending; // taken from the queue, not yet written
    // The inner block frees mMutex before the bus is called, as the observer from start() takes
    // the same lock. Callers must return afterwards.
    const auto fail = [&](const std::string& cause) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mFailure = cause;
        }
        mBus->setOffline(true);
        ZyLog::Streamer(4, __LINE__, __FILE__, "SocketcanBridge")
            << "socketcan: " << describe() << " stopped: " << cause;
    };
    while (!mStopping)
    {
        // Swapping only when pending is empty keeps the frames in order and the memory bounded: at
        // most 256 frames wait here and 256 more in mSendQueue.
        if (pending.empty())
        {
            std::lock_guard<std::mutex> lock(mMutex);
            pending.swap(mSendQueue);
        }
        // POLLOUT is asked for only while frames wait; an idle socket is normally writable, so
        // poll would return at once and the loop would spin.
        pollfd p[2] = {{mSocket, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
                       {mWake.fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
        {
            fail(std::strerror(errno));
            return;
        }
        // Draining comes before the next swap of mSendQueue. In the other order a frame queued
        // between the two could lose its wake-up and wait for unrelated traffic.
        if (p[1].revents & POLLIN)
            mWake.drain();
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL))
        {
            // Reading SO_ERROR also clears it, so a tolerated ENETDOWN is not reported again by
            // the next poll.
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(mSocket, SOL_SOCKET, SO_ERROR, &error, &length);
            // ENETDOWN: the interface went down; the socket comes back with it.
            if (error != 0 && error != ENETDOWN)
            {
                fail(std::strerror(error));
                return;
            }
        }
        for (int round = 0; round < READS_PER_ROUND && (p[0].revents & POLLIN); ++round)
        {
            can_frame kernel{};
            const ssize_t n = ::read(mSocket, &kernel, sizeof kernel);
            if (n < 0)
            {
                // EAGAIN is the usual way out, once the socket is empty. Frames left after 64
                // reads make the next poll return at once.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENETDOWN)
                {
                    fail(std::strerror(errno));
                    return;
                }
                break;
            }
            _TGENERIC_CAN_FRAME frame;
            // Short reads and lengths above 8 land in errorFrames as well.
            if (static_cast<std::size_t>(n) != sizeof kernel || !fromKernelFrame(kernel, frame))
            {
                std::lock_guard<std::mutex> lock(mMutex);
                ++mCounters.errorFrames;
                continue;
            }
            // The lock is taken only after send(), so the bus is free to run observers that need
            // mMutex.
            const bool taken = mBus->send(frame, mSubscription.endpoint()) == Sensors::CanSendResult::Sent;
            std::lock_guard<std::mutex> lock(mMutex);
            ++(taken ? mCounters.framesFromInterface : mCounters.refusedByBus);
        }
        // Tried every round, even without POLLOUT, because the non-blocking write itself tells
        // when the socket is full. An unwritten frame stays at the front, so a retry keeps the
        // order.
        while (!pending.empty())
        {
            const can_frame kernel = toKernelFrame(pending.front());
            const ssize_t n = ::write(mSocket, &kernel, sizeof kernel);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                break;
            pending.pop_front();
            std::lock_guard<std::mutex> lock(mMutex);
            // ENOBUFS: the interface's queue is full; the frame is lost, as on a real bus.
            ++(n == static_cast<ssize_t>(sizeof kernel) ? mCounters.framesToInterface : mCounters.writeErrors);
        }
    }
}

} // namespace SocketCan
