/*
 * Carries frames both ways between an in-process bus and a CAN interface, with a single thread
 * working the socket. Bus frames are checked and queued by the observer that start() subscribes,
 * and writeFrames() sends them in order; records from the interface pass through readFrames(),
 * which puts data frames on the bus and gives error frames to the condition tracker. Link changes
 * go through enterLink(), which keeps the bus's offline flag, the send queue and the counters in
 * step. The mutex guards what other threads read; the serving thread reads mLink without it
 * because it alone writes it once it runs.
 */
#include "socketcan/SocketcanBridge.h"

#include "zylog/Streamer.h"

#include <net/if.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace SocketCan {

namespace {

using Clock = std::chrono::steady_clock;

// A poll() timeout: whole milliseconds, rounded up so that a wait is never cut short.
int timeoutMs(Clock::duration wait)
{
    // 1.2 ms becomes 2.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    // A wait already over gives 0; a negative timeout would make poll() wait without end.
    return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

} // namespace

can_frame toKernelFrame(const _TGENERIC_CAN_FRAME& frame)
{
    can_frame kernel{};
    // An 11-bit identifier of 0x800 would be trimmed to 0 here, which is why the bridge's observer
    // asks fitsIdentifier() before it queues a frame.
    kernel.can_id = frame.extendedId ? (frame.identifier & CAN_EFF_MASK) | CAN_EFF_FLAG
                                     : frame.identifier & CAN_SFF_MASK;
    if (frame.remoteRequest)
        kernel.can_id |= CAN_RTR_FLAG;
    // Limited to the 8 bytes of the data array, so the copy below cannot run past it.
    kernel.can_dlc = static_cast<__u8>(frame.dataLength > 8 ? 8 : frame.dataLength);
    if (!frame.remoteRequest)
        std::memcpy(kernel.data, frame.data, kernel.can_dlc);
    return kernel;
}

bool fromKernelFrame(const can_frame& kernel, _TGENERIC_CAN_FRAME& frame)
{
    if ((kernel.can_id & CAN_ERR_FLAG) || kernel.can_dlc > 8)
        return false;
    // Filled apart and assigned at the end, so a refused record leaves the caller's frame as it
    // was.
    _TGENERIC_CAN_FRAME out;
    out.extendedId = (kernel.can_id & CAN_EFF_FLAG) ? 1 : 0;
    // The flags share can_id with the identifier; the mask leaves only its 29 or 11 bits.
    out.identifier = kernel.can_id & (out.extendedId ? CAN_EFF_MASK : CAN_SFF_MASK);
    out.remoteRequest = (kernel.can_id & CAN_RTR_FLAG) ? 1 : 0;
    out.dataLength = kernel.can_dlc;
    if (!out.remoteRequest)
        std::memcpy(out.data, kernel.data, kernel.can_dlc);
    frame = out;
    return true;
}

bool fitsIdentifier(const _TGENERIC_CAN_FRAME& frame)
{
    return frame.identifier <= (frame.extendedId ? CAN_EFF_MASK : CAN_SFF_MASK);
}

bool parseSocketcanUrl(const std::string& text, std::string& interfaceName, std::string& error)
{
    const std::string scheme = "socketcan:";
    // A missing scheme and an empty name both end as "" and share one error. compare() stops at
    // the end of a shorter text, which then simply does not match.
    const std::string name = text.compare(0, scheme.size(), scheme) == 0 ? text.substr(scheme.size()) : "";
    // IFNAMSIZ includes the terminating null, so the longest name has one character less;
    // linkState() would cut a longer one. The characters listed cannot be part of an interface
    // name.
    if (name.empty() || name.size() >= IFNAMSIZ || name.find_first_of("/ \t:") != std::string::npos)
    {
        error = "expected socketcan:IFACE (as socketcan:can0 or socketcan:vcan0), not '" + text + "'";
        return false;
    }
    interfaceName = name;
    return true;
}

// mReopen is built from mOptions, not from the moved-from argument, which works because the class
// declares mOptions before mReopen.
SocketcanBridge::SocketcanBridge(std::shared_ptr<Sensors::CanBus> bus, std::string interfaceName,
                                 BridgeOptions options)
    : mBus(std::move(bus)), mInterface(std::move(interfaceName)), mOptions(std::move(options)),
      mReopen(mOptions.firstReopen, mOptions.maxReopen)
{
    if (!mOptions.io)
        mOptions.io = std::make_shared<KernelCanIo>();
}

SocketcanBridge::~SocketcanBridge()
{
    // The thread has to end before its socket is closed; stop() itself leaves the descriptor open.
    stop();
    if (mSocket >= 0)
        mOptions.io->close(mSocket);
}

BridgeCounters SocketcanBridge::counters() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCounters;
}

BridgeLink SocketcanBridge::link() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLink;
}

BusCondition SocketcanBridge::busCondition() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCondition;
}

Clock::time_point SocketcanBridge::nextReopen() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mNextReopen;
}

std::string SocketcanBridge::failure() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFailure;
}

std::string SocketcanBridge::status() const
{
    // The members are read directly from here on: counters(), link() or failure() would lock the
    // same mutex a second time.
    std::lock_guard<std::mutex> lock(mMutex);
    std::string text = "can" + std::to_string(mBus->getCuaId()) + " " + describe() + " ";
    switch (mLink)
    {
    case BridgeLink::Up:
        text += std::string("up, ") + controllerStateName(mCondition.state) + (mCondition.noAck ? ", no-ack" : "");
        break;
    case BridgeLink::BusOff:
        text += "BUS-OFF (restart: ip link set " + mInterface + " type can restart, or restart-ms)";
        break;
    case BridgeLink::Down: text += "DOWN"; break;
    case BridgeLink::Gone: text += "GONE, reopening"; break;
    case BridgeLink::Failed: return text + "FAILED: " + mFailure;
    }
    // Shown only while the interface is up or bus-off; in other states the last counters may be
    // out of date.
    if (mErrorCounters.known && (mLink == BridgeLink::Up || mLink == BridgeLink::BusOff))
        text += ", errors tx " + std::to_string(mErrorCounters.tx) + " rx " + std::to_string(mErrorCounters.rx);
    text += ", tx-retry " + std::to_string(mCounters.txRetries) + ", rx-overflow " +
            (mDropCounts ? std::to_string(mCounters.receiveOverflow) : std::string("unknown"));
    // Lost traffic, once there is any.
    const std::pair<const char*, std::uint64_t> losses[] = {
        {"tx-dropped", mCounters.sendQueueDropped},
        {"bus-refused", mCounters.refusedByBus},
        {"ctrl-rx-overflow", mCounters.controllerRxOverflow},
        {"ctrl-tx-overflow", mCounters.controllerTxOverflow},
        {"bad-id", mCounters.badIdentifiers},
    };
    for (const auto& [name, count] : losses)
        if (count > 0)
            text += std::string(", ") + name + " " + std::to_string(count);
    return text;
}

void SocketcanBridge::record(int level, const std::string& text) const
{
    ZyLog::Streamer(level, __LINE__, __FILE__, "SocketcanBridge") << "socketcan: " << text;
}

bool SocketcanBridge::start(std::string& error)
{
    // The socket outlives stop(), so a bridge that still holds one cannot be started again.
    if (mSocket >= 0 || mThread.joinable())
    {
        error = "the bridge is already started";
        return false;
    }
    std::string why;
    SocketOptions options;
    const int fd = mOptions.io->open(mInterface, why, options);
    if (fd < 0)
    {
        error = "cannot open " + describe() + ": " + why;
        return false;
    }
    // The serving thread polls this event next to the socket, so it must exist first. The
    // descriptor is not adopted yet and is closed by hand on failure.
    if (!mWake.open(why))
    {
        mOptions.io->close(fd);
        error = "cannot open " + describe() + ": " + why;
        return false;
    }
    adoptSocket(fd, options);

    mStopping = false;
    mSubscription = mBus->subscribe([this](const Sensors::CanBusFrame& f) {
        if (!fitsIdentifier(f.frame))
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mCounters.badIdentifiers;
            return;
        }
        // Closed while the link is not up, so a frame nobody could send is refused at once.
        if (mSendQueue.offer(f.frame))
            return;
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCounters.sendQueueDropped;
    });
    // readFrames() sends under this endpoint, so it is set before the thread starts.
    mEndpoint = mSubscription.endpoint();
    // On a first start mLink is already Up: a working interface makes enterLink() return at once,
    // without a record, while one that is down takes the bus offline and counts in `downs`.
    if (mOptions.io->linkState(fd, mInterface) != LinkState::Up)
        enterLink(BridgeLink::Down, "");
    else
        comeUp();
    // Started last, because the setup above uses members that belong to this thread from now on.
    mThread = std::thread([this] { serve(); });
    return true;
}

void SocketcanBridge::stop()
{
    mWake.stop(mThread, mStopping);
    // Ended after the thread, which sends with this subscription's endpoint.
    mSubscription.reset();
}

void SocketcanBridge::enterLink(BridgeLink next, const std::string& cause)
{
    // Only this thread changes the link (start() before it runs).
    const BridgeLink before = mLink;
    // Entering the same state again does nothing, so an interface that stays down is neither
    // counted nor recorded at each check.
    if (before == next)
        return;
    // Offline before the link says so, online after: whoever sees the link sees the bus agree.
    if (next != BridgeLink::Up)
        mBus->setOffline(true);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLink = next;
        if (next != BridgeLink::Up)
        {
            // Nobody could tell when these would go out; the nodes see their later frames refused.
            mCounters.sendQueueDropped += mSendQueue.close();
        }
        else
            mSendQueue.open();
        if (next == BridgeLink::Down)
            ++mCounters.downs;
        if (next == BridgeLink::BusOff)
            ++mCounters.busOffs;
        if (next == BridgeLink::Failed)
            mFailure = cause;
    }
    if (next == BridgeLink::Up)
        mBus->setOffline(false);
    // A hold from the old link must not outlast it: with mBlocked left set, the first write after
    // the return would wait for POLLOUT.
    mBlocked = false;
    mWriteAfter = Clock::time_point{};
    mTxWait.reset();
    // A gone interface needs a new socket. The -1 sends serve() into its reopening branch, with
    // attempts and back-off starting afresh, and tells callers up the stack to stop using the
    // descriptor. Down and bus-off keep the socket.
    if (next == BridgeLink::Gone && mSocket >= 0)
    {
        mOptions.io->close(mSocket);
        mSocket = -1;
        mReopenAttempts = 0;
        mReopen.reset();
    }

    const std::string name = describe();
    switch (next)
    {
    case BridgeLink::Up:
        if (before == BridgeLink::BusOff)
            break; // the bus state's record says it
        if (before == BridgeLink::Gone)
            record(2, name + " is back after " + std::to_string(mReopenAttempts) + " attempts");
        else
            record(2, name + " is up again");
        break;
    case BridgeLink::Down:
        if (before == BridgeLink::Gone)
            record(3, name + " is back after " + std::to_string(mReopenAttempts) +
                          " attempts but down; its bus stays offline until it is up");
        else
            record(3, name + " is down; its bus is offline until it is up again");
        break;
    case BridgeLink::BusOff:
        // When an error frame takes the link from up to bus-off, noteCondition() has already
        // recorded it. From down or gone only comeUp() leads here, and it records nothing itself.
        if (before != BridgeLink::Up)
            record(3, name + " is up, but its controller is bus-off; its bus stays offline until it is restarted");
        break;
    case BridgeLink::Gone: record(3, name + " is gone (" + cause + "); reopening"); break;
    case BridgeLink::Failed: record(4, name + " stopped: " + cause); break;
    }
}

void SocketcanBridge::handleSocketError(int error)
{
    // A socket survives its interface going down and is kept. The other branch closes it, so
    // callers must test mSocket or return after this call.
    if (error == ENETDOWN)
        enterLink(BridgeLink::Down, "");
    else
        // ENODEV when the adapter is unplugged, ENXIO from a socket whose interface
        // went away; anything unforeseen is also met with a fresh socket.
        enterLink(BridgeLink::Gone, std::strerror(error));
}

void SocketcanBridge::adoptSocket(int fd, const SocketOptions& options)
{
    mSocket = fd;
    mLastDropCount = 0; // the kernel counts per socket
    // Needed before comeUp(), as restartController() reads it to decide whether a state can be
    // known at all.
    mErrorFrames = options.errorFrames;
    for (const std::string& line : options.refused)
        record(3, describe() + ": " + line);
    std::lock_guard<std::mutex> lock(mMutex);
    mDropCounts = options.dropCounts;
}

void SocketcanBridge::restartController()
{
    // A controller that was stopped or reopened is in the state the kernel keeps for
    // it; without one, error-active, and unknown where its error frames cannot be seen.
    const ControllerReading reading = mOptions.io->readController(mInterface);
    if (!mErrorFrames)
        mTracker.reset(ControllerState::Unknown);
    else if (reading.known)
        mTracker.reset(reading.state, reading.counters);
    else
        mTracker.reset();
    // The tracker belongs to the serving thread; other threads see only these copies.
    std::lock_guard<std::mutex> lock(mMutex);
    mCondition = mTracker.condition();
    mErrorCounters = mTracker.counters();
}

void SocketcanBridge::comeUp()
{
    // Read first, because an interface can be up while its controller is bus-off, and the state
    // decides which link to enter.
    restartController();
    enterLink(mTracker.condition().state == ControllerState::BusOff ? BridgeLink::BusOff : BridgeLink::Up, "");
}

void SocketcanBridge::checkController()
{
    // Error frames can be lost with a full receive buffer, so the kernel's own
    // state says when a bus-off controller is back.
    const ControllerReading reading = mOptions.io->readController(mInterface);
    // A reading that is not known changes nothing: the link stays bus-off and is checked again
    // after the next poll(). Otherwise noteCondition() brings the link up.
    if (reading.known && reading.state != ControllerState::BusOff)
        noteCondition(mTracker.onKernelState(reading.state, reading.counters, "controller restarted"));
}

void SocketcanBridge::noteCondition(const std::string& change)
{
    // The copies are refreshed even when `change` is empty, because an error frame can move the
    // counters without changing the state.
    const BusCondition now = mTracker.condition();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCondition = now;
        mErrorCounters = mTracker.counters();
    }
    if (!change.empty())
        record(now == BusCondition{} ? 2 : 3, describe() + " bus state: " + change);
    // In bus-off the kernel drops what is written while send() succeeds: offline, as when down.
    if (now.state == ControllerState::BusOff && mLink == BridgeLink::Up)
        enterLink(BridgeLink::BusOff, "");
    else if (now.state != ControllerState::BusOff && mLink == BridgeLink::BusOff)
        enterLink(BridgeLink::Up, "");
}

void SocketcanBridge::onErrorFrame(const can_frame& frame)
{
    const ControllerLosses lost = controllerLosses(frame);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCounters.errorFrames;
        mCounters.controllerRxOverflow += lost.rx ? 1 : 0;
        mCounters.controllerTxOverflow += lost.tx ? 1 : 0;
    }
    // Called after the lock above is released, since noteCondition() takes the same mutex.
    noteCondition(mTracker.onErrorFrame(frame));
}

void SocketcanBridge::countDrops(const ReceiveMeta& meta)
{
    if (!meta.hasDropCount)
        return;
    // The kernel's count wraps at 2^32; unsigned arithmetic gives the step across it.
    const std::uint32_t added = meta.dropCount - mLastDropCount;
    // From 4294967290 to 4 the step is 10. The first count on a new socket is measured from the 0
    // that adoptSocket() set.
    mLastDropCount = meta.dropCount;
    if (added == 0)
        return;
    std::lock_guard<std::mutex> lock(mMutex);
    mCounters.receiveOverflow += added;
}

void SocketcanBridge::readFrames()
{
    // Records beyond the limit stay in the socket, and the next poll() reports them at once, after
    // writeFrames() has had its turn.
    for (int round = 0; round < kReadsPerRound && mSocket >= 0; ++round)
    {
        can_frame kernel{};
        ReceiveMeta meta;
        const ssize_t n = mOptions.io->receive(mSocket, kernel, meta);
        if (n < 0)
        {
            // An empty buffer is the normal end of a round, and an interrupted read is left to the
            // next one. Other errors change the link and may close the socket, so nothing is read
            // after them.
            if (n != -EAGAIN && n != -EWOULDBLOCK && n != -EINTR)
                handleSocketError(static_cast<int>(-n));
            return;
        }
        // Counted before the record is judged, because error frames and malformed records carry
        // the drop count too.
        countDrops(meta);
        _TGENERIC_CAN_FRAME frame;
        // The error flag in can_id is looked at only in a whole record; a cut or short one counts
        // as malformed whatever its bits say.
        const bool whole = static_cast<std::size_t>(n) == sizeof kernel && !meta.truncated;
        if (whole && (kernel.can_id & CAN_ERR_FLAG))
        {
            onErrorFrame(kernel);
            continue;
        }
        if (!whole || !fromKernelFrame(kernel, frame))
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mCounters.malformedReads;
            continue;
        }
        // A data frame shows that another sender is there and clears a missing acknowledgement. If
        // nothing changes, the text is empty and no record is written.
        noteCondition(mTracker.onPeerFrame());
        // Never waits for the bus: meanwhile the socket's receive buffer could overflow.
        const bool taken =
            mBus->sendWithoutWaiting(frame, mEndpoint, meta.wireMicros) == Sensors::CanSendResult::Sent;
        // A frame that the bus does not take at once is counted and not offered again.
        std::lock_guard<std::mutex> lock(mMutex);
        ++(taken ? mCounters.framesFromInterface : mCounters.refusedByBus);
    }
}

void SocketcanBridge::writeFrames(bool writable)
{
    const auto now = Clock::now();
    // Two separate holds: after ENOBUFS the time must have passed, after EAGAIN poll() must have
    // reported POLLOUT. A zero mWriteAfter means no wait is set.
    if ((mWriteAfter != Clock::time_point{} && now < mWriteAfter) || (mBlocked && !writable))
        return;
    mBlocked = false;
    while (mSocket >= 0)
    {
        // peek() leaves the frame in the queue. It is popped only once the kernel has taken it or
        // refused it for good, which keeps the order across retries.
        _TGENERIC_CAN_FRAME next;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mLink != BridgeLink::Up || !mSendQueue.peek(next))
                return;
        }
        const can_frame kernel = toKernelFrame(next);
        const ssize_t n = mOptions.io->send(mSocket, kernel);
        if (n == -EINTR)
            continue;
        // The socket's own buffer is full. Unlike ENOBUFS this ends with a POLLOUT, which serve()
        // asks for while mBlocked is set.
        if (n == -EAGAIN || n == -EWOULDBLOCK)
        {
            mBlocked = true;
            return;
        }
        if (n == -ENOBUFS)
        {
            // The interface's queue is full: the frame stays first in ours.
            mWriteAfter = now + mTxWait.next();
            std::lock_guard<std::mutex> lock(mMutex);
            ++mCounters.txRetries;
            return;
        }
        // The frame is not popped here: enterLink() closes the queue and counts it as dropped with
        // the rest.
        if (n == -ENETDOWN || n == -ENODEV || n == -ENXIO)
        {
            handleSocketError(static_cast<int>(-n));
            return;
        }
        // The queue took a frame or the kernel refused this one alone; either way the next ENOBUFS
        // starts again from the shortest wait.
        mWriteAfter = Clock::time_point{};
        mTxWait.reset();
        mSendQueue.pop();
        std::lock_guard<std::mutex> lock(mMutex);
        // Anything else refuses this frame only (one the driver cannot send).
        ++(n == static_cast<ssize_t>(sizeof kernel) ? mCounters.framesToInterface : mCounters.writeErrors);
    }
}

// Each turn either tries to reopen a missing socket or makes one poll() and then handles errors,
// reads, link and controller checks and writes, in that order. A step can change the link or close
// the socket, so the later ones test mSocket and mLink again.
void SocketcanBridge::serve()
{
    CanSocketIo& io = *mOptions.io;
    while (!mStopping)
    {
        if (mSocket < 0)
        {
            // The first attempt waits too, so an interface that has just vanished is not opened
            // again at once.
            const auto wait = mReopen.next();
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mNextReopen = Clock::now() + wait;
            }
            pollfd wake{mWake.fd(), POLLIN, 0};
            // retryNow() and stop() end the wait early. Draining keeps that one wake-up from also
            // cutting the next wait short.
            if (io.poll(&wake, 1, timeoutMs(wait)) > 0)
                mWake.drain();
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mNextReopen = Clock::time_point::max();
            }
            if (mStopping)
                break;
            ++mReopenAttempts;
            std::string why;
            SocketOptions options;
            const int fd = io.open(mInterface, why, options);
            // mSocket is still -1, so the loop comes back here for the next back-off step.
            if (fd < 0)
                continue;
            adoptSocket(fd, options);
            {
                std::lock_guard<std::mutex> lock(mMutex);
                // Counted once a socket is open, even if the interface turns out to be down.
                ++mCounters.reopens;
            }
            if (io.linkState(fd, mInterface) == LinkState::Up)
                comeUp();
            else
                enterLink(BridgeLink::Down, "");
            continue;
        }

        const auto now = Clock::now();
        bool toWrite;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            toWrite = mLink == BridgeLink::Up && !mSendQueue.empty();
        }
        // -1 waits until a frame or a wake-up comes. With frames queued, the wait is the rest of
        // an ENOBUFS pause, or 0 if nothing holds them; after EAGAIN it stays -1 and POLLOUT ends
        // it. Down and bus-off are looked at every linkCheck, 100 ms by default, as their end may
        // come without an event.
        int timeout = -1;
        if (toWrite && mWriteAfter != Clock::time_point{} && now < mWriteAfter)
            timeout = std::max(1, timeoutMs(mWriteAfter - now));
        else if (toWrite && !mBlocked)
            timeout = 0;
        else if (mLink == BridgeLink::Down || mLink == BridgeLink::BusOff)
            timeout = timeoutMs(mOptions.linkCheck);
        // POLLOUT is asked for only after EAGAIN: a socket with room is writable all the time, and
        // poll() would return at once in every turn.
        pollfd p[2] = {{mSocket, static_cast<short>(POLLIN | (toWrite && mBlocked ? POLLOUT : 0)), 0},
                       {mWake.fd(), POLLIN, 0}};
        const int ready = io.poll(p, 2, timeout);
        if (ready == -EINTR)
            continue;
        // The only way into Failed. The thread ends here, and the socket stays open until the
        // destructor.
        if (ready < 0)
        {
            enterLink(BridgeLink::Failed, std::strerror(-ready));
            return;
        }
        // Drained before the queue is looked at below, so a wake-up that comes later still ends
        // the next poll().
        if (p[1].revents & POLLIN)
            mWake.drain();
        if (mStopping)
            break;
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL))
        {
            // Reading the error also clears it; left pending, it would make each poll() return at
            // once. A hang-up or bad descriptor without an error is treated as gone.
            const int error = io.takeError(mSocket);
            if (error != 0)
                handleSocketError(error);
            else if (p[0].revents & (POLLHUP | POLLNVAL))
                enterLink(BridgeLink::Gone, "the socket was closed");
            // The remaining revents belong to the closed socket.
            if (mSocket < 0)
                continue;
        }
        if (p[0].revents & POLLIN)
            readFrames();
        // Nothing here waits for an event: the state is asked for in each turn while the link is
        // down, and comeUp() then decides between up and bus-off.
        if (mSocket >= 0 && mLink == BridgeLink::Down)
        {
            const LinkState state = io.linkState(mSocket, mInterface);
            if (state == LinkState::Up)
                comeUp();
            else if (state == LinkState::Gone)
                enterLink(BridgeLink::Gone, std::strerror(ENODEV));
        }
        if (mSocket >= 0 && mLink == BridgeLink::BusOff)
            checkController();
        // Last, so that frames go out in the same turn in which a check above found the link up.
        if (mSocket >= 0 && mLink == BridgeLink::Up)
            writeFrames(p[0].revents & POLLOUT);
    }
}

} // namespace SocketCan
