/*
 * Joins a local bus to one channel of a remote server over TCP. start() makes the first connection
 * in the caller's thread, then hands the Link to serve(), which moves frames both ways and
 * reconnects after a loss. Outgoing frames pass from the bus observer through mSendQueue into the
 * Link's output text; incoming bytes are cut into messages and go to handle(), which drives the
 * handshake and puts frames on the bus. mMutex guards the queue and the counters, while mConnected
 * decides whether the observer may queue at all. Everything tied to one connection lives in its
 * Link and goes with it.
 */
#include "socketcand/SocketcandClient.h"

#include "socketcand/Protocol.h"
#include "socketcand/SocketcandServer.h"

#include "zylog/Streamer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace SocketCand {

namespace {

// While this much text is unsent, serve() leaves new frames in mSendQueue. A stalled server thus
// fills the bounded queue, where drops are counted, instead of growing the output text without
// end.
constexpr std::size_t OUTPUT_LOW_WATER = 64 * 1024;
// Reads per round, so that a flooding server cannot keep the send path waiting.
constexpr int READS_PER_ROUND = 16;

using Clock = std::chrono::steady_clock;

// Timeout for poll(). The cast rounds down, so one is added: 2.7 ms left becomes 3, and the wait
// ends after the deadline rather than spinning on zero just before it. Waits are cut at 60
// seconds, so callers must loop and test the deadline themselves.
int millisUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
}

bool isLoopbackAddress(const sockaddr* address)
{
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    if (address->sa_family == AF_INET6)
    {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&v6))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

} // namespace

// One connection, from socket to closed socket. The destructor closes `fd`, so a failed attempt
// needs no clean-up of its own, and a new attempt starts with empty buffers and cannot mix in half
// a message from the old one.
struct SocketcandClient::Link
{
    // The order matters: handle() compares stages with >= to decide whether frames are already
    // allowed.
    enum class Stage
    {
        Hi,        // waiting for "< hi >"
        Open,      // "< open canX >" sent
        RawAsked,  // "< rawmode >" sent: frames may come before its "< ok >"
        Raw
    };

    int fd = -1;
    Stage stage = Stage::Hi;
    MessageStream in;
    std::string out;

    ~Link()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool parseBusUrl(const std::string& text, ClientOptions& options, std::string& error)
{
    const std::string scheme = "socketcand://";
    const std::size_t slash = text.find('/', scheme.size());
    if (text.compare(0, scheme.size(), scheme) != 0 || slash == std::string::npos)
    {
        error = "expected socketcand://HOST:PORT/canX, not '" + text + "'";
        return false;
    }
    const std::string address = text.substr(scheme.size(), slash - scheme.size());
    const std::string channel = text.substr(slash + 1);
    std::string host;
    std::uint16_t port = 0;
    // The ':' is demanded here because parseListenAddress takes a bare port as well, and a URL
    // without a host must be refused. `options` is written only after the last check, so a bad URL
    // changes nothing in it.
    if (address.find(':') == std::string::npos || !parseListenAddress(address, host, port, error))
    {
        error = "expected socketcand://HOST:PORT/canX, not '" + text + "'";
        return false;
    }
    if (port == 0)
    {
        error = "port 0 in '" + text + "'";
        return false;
    }
    // A socketcand server names its channels after its interfaces (can0, vcan0, slcan0).
    if (channel.empty() || channel.size() > 15 ||
        channel.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") !=
            std::string::npos)
    {
        error = "bad channel '" + channel + "' in '" + text + "' (expected an interface name such as can0)";
        return false;
    }
    options.host = host;
    options.port = port;
    options.channel = channel;
    return true;
}

SocketcandClient::SocketcandClient(std::shared_ptr<Sensors::CanBus> bus, ClientOptions options)
    : mBus(std::move(bus)), mOptions(std::move(options))
{
}

SocketcandClient::~SocketcandClient()
{
    stop();
}

std::string SocketcandClient::describe() const
{
    // An IPv6 host gets its brackets back so that the port can be told from the address: "::1"
    // with port 5000 gives "[::1]:5000".
    const bool ipv6 = mOptions.host.find(':') != std::string::npos;
    return "socketcand://" + (ipv6 ? "[" + mOptions.host + "]" : mOptions.host) + ":" +
           std::to_string(mOptions.port) + "/" + mOptions.channel;
}

ClientCounters SocketcandClient::counters() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCounters;
}

bool SocketcandClient::start(std::string& error)
{
    if (mThread.joinable())
    {
        error = "the client is already started";
        return false;
    }
    if (!mWake.open(error))
        return false;
    // Cleared for a start after an earlier stop(), which would otherwise end the new connection
    // attempt at once.
    mStopping = false;
    const std::size_t capacity = mOptions.sendQueueFrames;
    // Subscribed before connecting, because handle() needs the subscription's endpoint for frames
    // that may arrive while the handshake is still running. Until mConnected is set, frames from
    // the bus are counted as dropped and not queued. The observer runs in the sender's thread, so
    // it does nothing but this short work under the lock.
    mSubscription = mBus->subscribe([this, capacity](const Sensors::CanBusFrame& f) {
        bool wakeUp = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mConnected || mSendQueue.size() >= capacity)
                ++mCounters.sendQueueDropped;
            else
            {
                // Only the frame that makes the queue non-empty wakes the thread. serve() takes
                // the whole queue at once, so later frames go along with the first, and a burst
                // costs one wake-up.
                wakeUp = mSendQueue.empty();
                mSendQueue.push_back(f.frame);
            }
        }
        if (wakeUp)
            mWake.wake();
    });
    auto link = std::make_unique<Link>();
    std::string why;
    if (!connectOnce(*link, why))
    {
        // A handshake that fails late may already have put the bus online, so it is set offline
        // again here.
        mSubscription.reset();
        mBus->setOffline(true);
        error = "cannot connect to " + describe() + ": " + why;
        return false;
    }
    // The Link moves into the thread together with any bytes read past the handshake, so a message
    // cut in two at that point is still completed. From here on only serve() touches it.
    mThread = std::thread([this, l = std::move(link)]() mutable { serve(std::move(l)); });
    return true;
}

void SocketcandClient::stop()
{
    // The thread has to be finished before the lines below: it uses the subscription's endpoint
    // for incoming frames, and a reconnect still running in it could put the bus online again.
    mWake.stop(mThread, mStopping);
    // Waits for an observer call in progress, which touches only the queue.
    mSubscription.reset();
    mConnected = false;
    mBus->setOffline(true);
}

// Sleeps for `period` but returns early, with true, once mStopping is set. A wake-up for another
// reason is drained and the rest of the period is waited out, so the back-off is not cut short.
bool SocketcandClient::waitForStop(std::chrono::milliseconds period)
{
    const auto until = Clock::now() + period;
    while (!mStopping)
    {
        const int left = millisUntil(until);
        if (Clock::now() >= until)
            break;
        pollfd p{mWake.fd(), POLLIN, 0};
        if (::poll(&p, 1, left) > 0)
            mWake.drain();
    }
    return mStopping;
}

// Makes one attempt, from name lookup to raw mode, and on success leaves the link in Stage::Raw.
// The deadline is fixed before the lookup, so time spent there, or on an address that does not
// answer, is taken from what remains for the other addresses and the handshake.
bool SocketcandClient::connectOnce(Link& link, std::string& error)
{
    const auto deadline = Clock::now() + mOptions.connectTimeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(mOptions.port);
    const int resolved = ::getaddrinfo(mOptions.host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0)
    {
        error = resolved == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(resolved);
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    error = "no address";
    // Tries the addresses in the resolver's order until one connects. When all fail, `error` holds
    // the cause of the last one tried.
    for (const addrinfo* a = addresses.get(); a && link.fd < 0 && !mStopping; a = a->ai_next)
    {
        const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
        {
            error = std::strerror(errno);
            continue;
        }
        int result = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (result == EINPROGRESS)
        {
            // The wake descriptor is polled as well, so that stop() need not wait for the connect
            // timeout. It must be drained, or it would stay readable and turn this loop into a
            // busy one.
            pollfd p[2] = {{fd, POLLOUT, 0}, {mWake.fd(), POLLIN, 0}};
            while (!mStopping && Clock::now() < deadline && ::poll(p, 2, millisUntil(deadline)) >= 0 &&
                   !(p[0].revents & (POLLOUT | POLLERR | POLLHUP)))
                if (p[1].revents & POLLIN)
                    mWake.drain();
            // A socket becomes writable when connecting fails as well as when it succeeds, so the
            // outcome has to be read from SO_ERROR. No event at all means that the deadline passed
            // or a stop was asked for.
            socklen_t length = sizeof result;
            if (!(p[0].revents & (POLLOUT | POLLERR | POLLHUP)))
                result = ETIMEDOUT;
            else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0)
                result = errno;
        }
        if (result != 0)
        {
            error = std::strerror(result);
            ::close(fd);
            continue;
        }
        // Sends each small message at once rather than holding it back until earlier data is
        // acknowledged.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        mLoopback = isLoopbackAddress(a->ai_addr);
        link.fd = fd;
    }
    if (link.fd < 0)
        return false;

    // The handshake, in the order socketcand servers expect it.
    while (link.stage != Link::Stage::Raw)
    {
        if (mStopping)
        {
            error = "stopped";
            return false;
        }
        if (Clock::now() >= deadline)
        {
            error = "no answer to the handshake within " + std::to_string(mOptions.connectTimeout.count()) + " ms";
            return false;
        }
        // POLLOUT is asked for only while there is something to send, since an idle socket is
        // nearly always writable and poll() would return at once each time. At first `out` is
        // empty: the client says nothing before the server's "< hi >".
        pollfd p[2] = {{link.fd, static_cast<short>(POLLIN | (link.out.empty() ? 0 : POLLOUT)), 0},
                       {mWake.fd(), POLLIN, 0}};
        if (::poll(p, 2, millisUntil(deadline)) < 0 && errno != EINTR)
        {
            error = std::strerror(errno);
            return false;
        }
        if (p[1].revents & POLLIN)
            mWake.drain();
        if (!link.out.empty() && (p[0].revents & POLLOUT))
        {
            const ssize_t n = ::send(link.fd, link.out.data(), link.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
            {
                error = std::strerror(errno);
                return false;
            }
            if (n > 0)
                link.out.erase(0, static_cast<std::size_t>(n));
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR))
        {
            char buffer[4096];
            const ssize_t n = ::recv(link.fd, buffer, sizeof buffer, 0);
            if (n == 0)
            {
                error = "the server closed the connection during the handshake";
                return false;
            }
            if (n < 0)
            {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                error = std::strerror(errno);
                return false;
            }
            std::vector<std::string> messages;
            // One read may hold several messages, for example the last "< ok >" with the first
            // frames behind it. The whole batch is handled, even after the stage has become Raw,
            // so those frames are not lost.
            takeMessages(link.in, buffer, static_cast<std::size_t>(n), messages);
            for (const std::string& message : messages)
                if (!handle(link, message, error))
                    return false;
        }
    }
    return true;
}

// False ends the handshake with `error`; in raw mode nothing is fatal.
bool SocketcandClient::handle(Link& link, const std::string& message, std::string& error)
{
    std::vector<std::string> words;
    std::string why;
    const bool parsed = splitWords(message, words, why);
    if (parsed && words[0] == "error")
    {
        std::string text;
        for (std::size_t i = 1; i < words.size(); ++i)
            text += (i > 1 ? " " : "") + words[i];
        // In raw mode an error reply concerns a single request, so it is counted and the link goes
        // on. Before that it means that the channel or the mode was refused, which ends the
        // attempt.
        if (link.stage == Link::Stage::Raw)
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mCounters.errorReplies;
            return true;
        }
        error = "the server answered \"" + text + "\"";
        return false;
    }
    // Frames count from RawAsked on, as they may overtake the "< ok >". One that does not parse
    // falls through to the code below: it ends the handshake, or is counted as malformed in raw
    // mode.
    if (parsed && words[0] == "frame" && link.stage >= Link::Stage::RawAsked)
    {
        _TGENERIC_CAN_FRAME frame;
        if (parseFrame(words, frame, why))
        {
            // The bus is called without mMutex held and the lock is taken afterwards for the
            // counter alone. This class's own observer locks the same non-recursive mutex, so
            // holding it across a bus call could deadlock.
            const bool taken = mBus->send(frame, mSubscription.endpoint()) == Sensors::CanSendResult::Sent;
            std::lock_guard<std::mutex> lock(mMutex);
            ++(taken ? mCounters.framesFromServer : mCounters.refusedByBus);
            return true;
        }
    }
    // Handshake replies must be exactly one word; "< ok can0 >" is not taken for an "ok".
    const bool reply = parsed && words.size() == 1;
    switch (link.stage)
    {
    case Link::Stage::Hi:
        if (reply && words[0] == "hi")
        {
            link.out += "< open " + mOptions.channel + " >";
            link.stage = Link::Stage::Open;
            return true;
        }
        break;
    case Link::Stage::Open:
        if (reply && words[0] == "ok")
        {
            link.out += "< rawmode >";
            link.stage = Link::Stage::RawAsked;
            // From here the server may send frames: the bus takes them.
            mBus->setOffline(false);
            return true;
        }
        break;
    case Link::Stage::RawAsked:
        if (reply && words[0] == "ok")
        {
            link.stage = Link::Stage::Raw;
            // Opens the send queue. The bus has been online since "< rawmode >" was queued, but
            // frames sent to it before this point were counted as dropped, because the server had
            // not yet confirmed the mode.
            mConnected = true;
            return true;
        }
        break;
    // Whatever reaches this point in raw mode, even a stray "< ok >", goes to the malformed
    // counter below.
    case Link::Stage::Raw:
        break;
    }
    if (link.stage != Link::Stage::Raw)
    {
        error = "unexpected \"" + message.substr(message.find('<')) + "\" during the handshake";
        return false;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCounters.malformedMessages;
    return true;
}

void SocketcandClient::serve(std::unique_ptr<Link> link)
{
    auto retry = mOptions.firstRetry;
    std::uint64_t failedAttempts = 0;
    // Ends an established link; failed attempts do not come here, so `losses` counts connections
    // only. mConnected is cleared before the queue is emptied: an observer that gets the lock
    // afterwards sees false and queues nothing, so no stale frame is sent after a reconnect.
    // `link` is null on return, and callers must leave the current round without touching it.
    const auto lose = [&](const std::string& cause) {
        mConnected = false;
        mBus->setOffline(true);
        link.reset();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mCounters.losses;
            mCounters.sendQueueDropped += mSendQueue.size();
            mSendQueue.clear();
        }
        ZyLog::Streamer(3, __LINE__, __FILE__, "SocketcandClient")
            << "socketcand: lost " << describe() << ": " << cause << "; reconnecting";
        retry = mOptions.firstRetry;
        failedAttempts = 0;
    };

    while (!mStopping)
    {
        if (!link)
        {
            // The wait comes before the attempt, also for the first one after a loss. With the
            // default options the waits are 500, 1000, 2000, 4000 and 8000 ms, then 10000 ms for
            // each further one, as 16000 is cut to maxRetry.
            if (waitForStop(retry))
                break;
            auto next = std::make_unique<Link>();
            std::string why;
            if (!connectOnce(*next, why))
            {
                // The attempt may have passed "< open >" and put the bus online before it failed.
                // Without this the bus would accept frames during the back-off with no server
                // behind it.
                if (!mConnected)
                    mBus->setOffline(true);
                ++failedAttempts;
                retry = std::min(retry * 2, mOptions.maxRetry);
                continue;
            }
            link = std::move(next);
            {
                std::lock_guard<std::mutex> lock(mMutex);
                ++mCounters.reconnects;
            }
            // The successful attempt is counted too: two failures and a success are logged as 3
            // attempts.
            ZyLog::Streamer(2, __LINE__, __FILE__, "SocketcandClient")
                << "socketcand: back on " << describe() << " after " << failedAttempts + 1 << " attempts";
        }

        if (link->out.size() < OUTPUT_LOW_WATER)
        {
            std::deque<_TGENERIC_CAN_FRAME> frames;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                // Swapping empties the queue in one step, so the text is formatted without the
                // lock and senders are not held up. It also makes the next queued frame the first
                // one again, which is what triggers a new wake-up.
                frames.swap(mSendQueue);
                mCounters.framesToServer += frames.size();
            }
            for (const auto& frame : frames)
                link->out += formatSend(frame);
        }
        pollfd p[2] = {{link->fd, static_cast<short>(POLLIN | (link->out.empty() ? 0 : POLLOUT)), 0},
                       {mWake.fd(), POLLIN, 0}};
        // No timeout is needed: a new frame, a stop, incoming bytes and room for unsent output all
        // end the wait. An interrupted call leaves both revents at zero, and the round passes
        // without reading.
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
        {
            lose(std::strerror(errno));
            continue;
        }
        if (p[1].revents & POLLIN)
            mWake.drain();
        if (mStopping)
            break;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR))
        {
            std::string cause;
            // Takes at most 16 * 4096 bytes, 64 KiB, before output gets its turn. What is left
            // stays in the socket and makes the next poll() return at once.
            for (int round = 0; round < READS_PER_ROUND && cause.empty(); ++round)
            {
                char buffer[4096];
                const ssize_t n = ::recv(link->fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0)
                    cause = "the server closed the connection";
                else if (n < 0)
                {
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                        cause = std::strerror(errno);
                    break;
                }
                else
                {
                    std::vector<std::string> messages;
                    const std::size_t overlong = takeMessages(link->in, buffer, static_cast<std::size_t>(n), messages);
                    std::string unused;
                    // The result can be ignored: the link is in Stage::Raw here, where handle()
                    // returns true for every message.
                    for (const std::string& message : messages)
                        handle(*link, message, unused);
                    if (overlong > 0)
                    {
                        std::lock_guard<std::mutex> lock(mMutex);
                        mCounters.malformedMessages += overlong;
                    }
                    // A read that did not fill the buffer has most likely emptied the socket, so a
                    // further call that would only return EAGAIN is spared.
                    if (static_cast<std::size_t>(n) < sizeof buffer)
                        break;
                }
            }
            if (!cause.empty())
            {
                lose(cause);
                continue;
            }
        }
        // Sends until the text is gone or the socket is full. On EAGAIN the unsent rest stays in
        // `out`, and the next poll() asks for POLLOUT because of it. After lose() the break is
        // essential, since the loop condition would otherwise read through a null link.
        while (!link->out.empty())
        {
            const ssize_t n = ::send(link->fd, link->out.data(), link->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0)
            {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    lose(std::strerror(errno));
                break;
            }
            link->out.erase(0, static_cast<std::size_t>(n));
        }
    }
    // Reached only when stopping. The bus goes offline while the Link still exists; its socket
    // closes when the function returns.
    mConnected = false;
    mBus->setOffline(true);
}

} // namespace SocketCand
