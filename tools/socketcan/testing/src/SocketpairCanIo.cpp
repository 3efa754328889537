/*
 * Carries real records over a socketpair and merges in, from state kept under mMutex, the events
 * that a socketpair cannot produce. open() creates the pair; inject() sends a record and queues
 * its script, and receive() brings the two together again in order. Setters that must end a wait
 * also write to an eventfd, which poll() watches beside the caller's descriptors. poll() then adds
 * the scripted events to the real ones, and takeError() hands out the pending error behind them.
 */
#include "socketcan_testing/SocketpairCanIo.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <utility>
#include <cstring>
#include <vector>

namespace SocketCanTesting {

using SocketCan::LinkState;

SocketpairCanIo::SocketpairCanIo() : mEvent(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

SocketpairCanIo::~SocketpairCanIo()
{
    if (mBridgeFd >= 0)
        ::close(mBridgeFd);
    if (mPeerFd >= 0)
        ::close(mPeerFd);
    if (mEvent >= 0)
        ::close(mEvent);
}

// Called with mMutex held, after the state has changed. The eventfd stays readable until poll()
// drains it, so a change made between two polls is not missed.
void SocketpairCanIo::wakeLocked() const
{
    const std::uint64_t one = 1;
    if (::write(mEvent, &one, sizeof one) < 0)
        return; // a full counter still wakes
}

bool SocketpairCanIo::write(const void* bytes, std::size_t length, const Scripted& meta)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // MSG_DONTWAIT turns a full buffer into false instead of a wait with the lock held. A script
    // is queued only for a record that went out whole.
    if (mPeerFd < 0 || ::send(mPeerFd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(length))
        return false;
    // Under the lock that receive() takes next, so records and scripts stay paired.
    mScripted.push_back(meta);
    return true;
}

bool SocketpairCanIo::inject(const can_frame& frame, std::uint64_t wireMicros,
                             std::optional<std::uint32_t> dropCount)
{
    return write(&frame, sizeof frame, Scripted{wireMicros, dropCount});
}

bool SocketpairCanIo::injectBytes(const void* bytes, std::size_t length)
{
    return write(bytes, length, Scripted{});
}

bool SocketpairCanIo::take(can_frame& frame, std::chrono::milliseconds timeout)
{
    int peer;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Only the descriptor is read under the lock; holding it through the wait below would
        // block the bridge's own calls.
        peer = mPeerFd;
    }
    if (peer < 0)
        return false;
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
        return false;
    // A record shorter than a frame gives false, although it has been taken off the socket.
    return ::recv(peer, &frame, sizeof frame, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof frame);
}

void SocketpairCanIo::failSends(int error, int count)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A new call replaces both the error and whatever was left of the earlier count.
    mFailError = error;
    mFailCount = count;
}

void SocketpairCanIo::setDown()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mUp = false;
    mPendingError = ENETDOWN;
    wakeLocked();
}

void SocketpairCanIo::setUp()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // An ENETDOWN not yet collected stays pending: the link can be up again while the socket still
    // has the error to report.
    mUp = true;
    wakeLocked();
}

void SocketpairCanIo::unplug()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mPresent = false;
    mPendingError = ENODEV;
    wakeLocked();
}

void SocketpairCanIo::plugIn(bool up)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mPresent = true;
    mUp = up;
    wakeLocked();
}

void SocketpairCanIo::refuseErrorFilter()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRefuseErrorFilter = true;
}

void SocketpairCanIo::setController(const SocketCan::ControllerReading& reading)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mController = reading;
}

void SocketpairCanIo::failReceives(int error, int count)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFailReceiveError = error;
    mFailReceiveCount = count;
    wakeLocked();
}

void SocketpairCanIo::hangUp()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHungUp = true;
    wakeLocked();
}

void SocketpairCanIo::raisePollErrorOnce()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mPollErrorOnce = true;
    wakeLocked();
}

void SocketpairCanIo::failPollOnce(int error)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFailPollError = error;
    wakeLocked();
}

void SocketpairCanIo::holdPolls(bool hold)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Holding affects polls that have yet to pass the gate at their start; one already waiting
        // on its descriptors goes on.
        mHeld = hold;
    }
    mReleased.notify_all();
}

void SocketpairCanIo::manualReopenTime()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mManualReopenTime = true;
}

std::vector<int> SocketpairCanIo::socketPollTimeouts() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSocketPollTimeouts;
}

std::vector<int> SocketpairCanIo::reopenWaits() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReopenWaits;
}

int SocketpairCanIo::mostReceivesPerPoll() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMostReceivesPerPoll;
}

int SocketpairCanIo::pollsForRoom() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mPollsForRoom;
}

SocketCan::ControllerReading SocketpairCanIo::readController(const std::string&)
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mController;
}

int SocketpairCanIo::opens() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpens;
}

bool SocketpairCanIo::socketOpen() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBridgeFd >= 0;
}

int SocketpairCanIo::sendsRefused() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRefused;
}

int SocketpairCanIo::open(const std::string& interfaceName, std::string& error, SocketCan::SocketOptions& options)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Attempts are counted, so an open that fails for a missing interface is included.
    ++mOpens;
    if (!mPresent)
    {
        error = "no interface " + interfaceName + " (" + std::strerror(ENODEV) + ")";
        return -ENODEV;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
    {
        // Saved first, because building the text may change errno.
        const int e = errno;
        error = std::strerror(e);
        return -e;
    }
    options = SocketCan::applySocketOptions(ends[0]);
    if (!mRefuseErrorFilter)
    {
        // A CAN socket takes the error filter; only the socketpair refused it.
        options.errorFrames = true;
        const auto filter = [](const std::string& line) { return line.find("CAN_RAW_ERR_FILTER") != std::string::npos; };
        options.refused.erase(std::remove_if(options.refused.begin(), options.refused.end(), filter),
                              options.refused.end());
    }
    mBridgeFd = ends[0];
    mPeerFd = ends[1];
    // Scripts left from an earlier socket would be paired with the first records of this one.
    // Presence and link state belong to the interface and are kept.
    mScripted.clear();
    mPendingError = 0;
    mHungUp = false;
    return mBridgeFd;
}

void SocketpairCanIo::close(int fd)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A descriptor other than the current one is ignored, so the present pair stays open.
    if (fd != mBridgeFd)
        return;
    ::close(mBridgeFd);
    ::close(mPeerFd);
    // With both at -1, inject() and take() give false until the next open().
    mBridgeFd = mPeerFd = -1;
    mScripted.clear();
    mPendingError = 0;
}

ssize_t SocketpairCanIo::receive(int fd, can_frame& frame, SocketCan::ReceiveMeta& meta)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Each call counts, also one that fails or finds nothing: two frames and an empty receive
        // between two polls make 3. poll() starts the count again.
        mMostReceivesPerPoll = std::max(mMostReceivesPerPoll, ++mReceivesSincePoll);
        if (mFailReceiveCount > 0)
        {
            --mFailReceiveCount;
            // This returns before the socket is read, so a waiting record and its script stay for
            // a later call.
            return -mFailReceiveError;
        }
    }
    // Read without the lock. If the record arrives before write() has queued its script, the lock
    // below waits until write() has done so.
    const ssize_t n = SocketCan::receiveRecord(fd, frame, meta);
    // No record was taken, so the script at the front must stay for the next one.
    if (n < 0)
        return n;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mScripted.empty())
        return n;
    const Scripted scripted = mScripted.front();
    mScripted.pop_front();
    if (scripted.wireMicros != 0)
        meta.wireMicros = scripted.wireMicros;
    if (scripted.dropCount)
    {
        meta.hasDropCount = true;
        meta.dropCount = *scripted.dropCount;
    }
    return n;
}

ssize_t SocketpairCanIo::send(int fd, const can_frame& frame)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // An absent interface comes before a down one, and both come before the failures set by
        // failSends().
        const int error = !mPresent ? ENXIO : !mUp ? ENETDOWN : mFailCount > 0 ? mFailError : 0;
        if (error != 0)
        {
            // The count is spent only by the refusals it causes: after failSends(ENOBUFS, 2), a
            // send refused while the link is down leaves 2.
            if (mPresent && mUp)
                --mFailCount;
            ++mRefused;
            return -error;
        }
    }
    const ssize_t n = ::send(fd, &frame, sizeof frame, MSG_DONTWAIT | MSG_NOSIGNAL);
    return n < 0 ? -errno : n;
}

int SocketpairCanIo::poll(pollfd* fds, nfds_t count, int timeoutMs)
{
    // Works on a copy with the eventfd as an extra last entry, so the caller's array keeps its
    // size and indexes.
    std::vector<pollfd> all(fds, fds + count);
    all.push_back({mEvent, POLLIN, 0});
    bool pending = false;
    bool watchesSocket = false;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mReleased.wait(lock, [this] { return !mHeld; });
        mReceivesSincePoll = 0;
        // Taken and cleared in one step, so a single poll fails. That poll returns before its
        // timeout is recorded in either list.
        if (const int error = std::exchange(mFailPollError, 0))
            return -error;
        for (nfds_t i = 0; i < count; ++i)
            if (mBridgeFd >= 0 && fds[i].fd == mBridgeFd)
            {
                watchesSocket = true;
                mPollsForRoom += (fds[i].events & POLLOUT) ? 1 : 0;
            }
        // Something scripted is already due, so the real poll below runs with timeout 0 and just
        // collects what the socket has as well.
        pending = watchesSocket && (mPendingError != 0 || mHungUp || mPollErrorOnce || mFailReceiveCount > 0);
        (watchesSocket ? mSocketPollTimeouts : mReopenWaits).push_back(timeoutMs);
        // No entry is the bridge's socket, so this is a wait before a reopen; 0 with cleared
        // events looks like a timeout that ran out.
        if (!watchesSocket && mManualReopenTime)
        {
            for (nfds_t i = 0; i < count; ++i)
                fds[i].revents = 0;
            return 0;
        }
    }
    // Waits without the lock, so that the test can inject frames and change the script meanwhile.
    if (::poll(all.data(), all.size(), pending ? 0 : timeoutMs) < 0)
        return -errno;
    if (all.back().revents & POLLIN)
    {
        // Reading resets the counter; left readable, it would end each later poll at once.
        std::uint64_t drained;
        if (::read(mEvent, &drained, sizeof drained) < 0)
            drained = 0;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // Counted afresh, because the result of the real poll includes the eventfd. A wake from
    // setUp() alone therefore returns 0, possibly before the timeout. The script is also read
    // again here, as it may have changed during the wait.
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i)
    {
        fds[i].revents = all[i].revents;
        if (fds[i].fd == mBridgeFd && mBridgeFd >= 0)
        {
            // A pending error raises POLLERR on each poll until it is collected, while
            // mPollErrorOnce is cleared below.
            if (mPendingError != 0 || mPollErrorOnce)
                fds[i].revents |= POLLERR;
            if (mHungUp)
                fds[i].revents |= POLLHUP;
            if (mFailReceiveCount > 0)
                fds[i].revents |= POLLIN;
        }
        if (fds[i].revents != 0)
            ++ready;
    }
    mPollErrorOnce = false;
    return ready;
}

int SocketpairCanIo::takeError(int fd)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (fd != mBridgeFd)
        return 0;
    // Reading clears the error, as SO_ERROR does. The link state is untouched, so sends are still
    // refused while the interface is down.
    const int error = mPendingError;
    mPendingError = 0;
    return error;
}

LinkState SocketpairCanIo::linkState(int, const std::string&)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Absence is tested first, because unplug() leaves mUp as it was.
    return !mPresent ? LinkState::Gone : !mUp ? LinkState::Down : LinkState::Up;
}

} // namespace SocketCanTesting
