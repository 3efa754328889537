/*
 * Joins a CAN bus to a remote socketcand server and keeps the connection going. Each round() lets
 * the ClientSession act on its deadlines, polls the wake-up descriptor, a name lookup and the
 * socket, and passes what happened to the session, whose events apply() carries out. Frames from
 * the bus cross to that loop through mSendQueue, and frames from the server go to the bus in
 * apply(). start() runs the rounds of the first attempt itself, then hands the Link to a thread
 * that repeats them until stop(). mLifecycle keeps start() and stop() apart, while mMutex guards
 * the counters and the next attempt's time that other threads read.
 */
#include "socketcand/SocketcandClient.h"

#include "socketcand/Protocol.h"

#include "plumbing/LinkOptions.h"
#include "plumbing/Loopback.h"
#include "plumbing/PollTimeout.h"

#include "zylog/Streamer.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace SocketCand {

namespace {

// Reading is bounded per round, so that a flooding server cannot keep our own frames
// and keep-alives waiting: each frame read waits for its bus delivery, which a slow
// observer makes long. A round reads pieces until this many bytes or this much time.
constexpr std::size_t kReadPiece = 1024;
constexpr std::size_t kReadBytesPerRound = 16 * 1024;
// Looked at only between pieces, so the frames of one piece are all delivered even if that takes
// longer.
constexpr std::chrono::milliseconds kReadTimePerRound{2};
// While frames wait for the peer's acknowledgement, the loop looks again this often.
constexpr std::chrono::milliseconds kAckCheck{5};

using Clock = std::chrono::steady_clock;

// The buffer has the size of an IPv6 address, which also holds the shorter IPv4 one. An address
// with a scope such as %eth0 is not numeric to inet_pton(), so it takes the ordinary lookup.
bool isNumericHost(const std::string& host)
{
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

bool lookUp(const std::string& host, std::uint16_t port, int extraFlags, std::vector<ResolvedAddress>& addresses,
            std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo() would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | extraFlags;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0)
    {
        // EAI_SYSTEM means that the reason is in errno; the other codes have their own texts.
        error = resolved == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(resolved);
        return false;
    }
    for (const addrinfo* a = found; a; a = a->ai_next)
        if (a->ai_addrlen <= sizeof(sockaddr_storage))
        {
            ResolvedAddress address;
            std::memcpy(&address.address, a->ai_addr, a->ai_addrlen);
            address.length = a->ai_addrlen;
            addresses.push_back(address);
        }
    ::freeaddrinfo(found);
    if (addresses.empty())
        error = "no address";
    return !addresses.empty();
}

} // namespace

// A name lookup's result, shared with the thread that looks up: that thread may
// outlive the client, which then no longer waits for it.
struct SocketcandClient::Lookup
{
    int fd = -1; // an eventfd, readable once done
    std::mutex mutex;
    bool done = false;
    bool ok = false;
    std::vector<ResolvedAddress> addresses;
    std::string error;

    // Runs when the last owner lets go. The lookup thread is an owner too, so the descriptor is
    // still open when finish() writes to it, even if the client is gone.
    ~Lookup()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool finished()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return done;
    }
    void finish(bool found, std::vector<ResolvedAddress> result, std::string why)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            ok = found;
            addresses = std::move(result);
            error = std::move(why);
        }
        // Written after the result is stored and the lock released, so whoever the descriptor
        // wakes finds the result complete.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    }
};

// The state of one connection attempt and of the connection it leads to. It is used by one thread
// at a time: the caller of start(), then the client's thread. It owns fd, so code that closes fd
// must also set it to -1, or the destructor closes it again.
struct SocketcandClient::Link
{
    std::shared_ptr<Lookup> lookup;
    std::vector<ResolvedAddress> addresses;
    // The first address not yet tried. It moves on before each try, so a failed address does not
    // come up again in the same attempt.
    std::size_t nextAddress = 0;
    int fd = -1;
    bool connecting = false; // a non-blocking connect is under way on fd
    std::string lastError;

    ~Link()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool parseBusUrl(const std::string& text, ClientOptions& options, std::string& error)
{
    const std::string scheme = "socketcand://";
    // The search starts behind the 13 characters of the scheme. With "bench:5000/can0" after them
    // the slash is at 23, which gives the address "bench:5000" and the channel "can0". A text
    // shorter than the scheme finds no slash and is refused below.
    const std::size_t slash = text.find('/', scheme.size());
    if (text.compare(0, scheme.size(), scheme) != 0 || slash == std::string::npos)
    {
        error = "expected socketcand://HOST:PORT/canX, not '" + text + "'";
        return false;
    }
    const std::string address = text.substr(scheme.size(), slash - scheme.size());
    // Takes everything after the first slash, so a second slash lands in the channel and is
    // refused as a bad character. The limit of 15 characters is that of a Linux interface name.
    const std::string channel = text.substr(slash + 1);
    std::string host;
    std::uint16_t port = 0;
    // The colon is demanded here so that the port is always written out. Whatever error the parser
    // gives is replaced by one that shows the whole expected form.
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
    // The options are written only after the last check, so a refused text leaves them as they
    // were.
    options.host = host;
    options.port = port;
    options.session.channel = channel;
    return true;
}

// A wake-up descriptor that cannot be opened does not fail the construction; start() reports it
// from mWakeError.
SocketcandClient::SocketcandClient(std::shared_ptr<Sensors::CanBus> bus, ClientOptions options)
    : mBus(std::move(bus)), mOptions(std::move(options))
{
    // Here, not in start(): a stop() from another thread may wake it at any time.
    mWake.open(mWakeError);
}

// Joins the client's thread before the members it uses go away. A lookup thread is not waited for,
// as it holds only copies and its shared Lookup.
SocketcandClient::~SocketcandClient()
{
    stop();
}

std::string SocketcandClient::describe() const
{
    // Only an IPv6 address has a colon in the host; the brackets keep its colons apart from the
    // one before the port.
    const bool ipv6 = mOptions.host.find(':') != std::string::npos;
    return "socketcand://" + (ipv6 ? "[" + mOptions.host + "]" : mOptions.host) + ":" +
           std::to_string(mOptions.port) + "/" + mOptions.session.channel;
}

ClientCounters SocketcandClient::counters() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCounters;
}

std::string SocketcandClient::summary() const
{
    // One copy under the lock, so these figures belong together. The refused node frames come from
    // the bus a moment later.
    const ClientCounters c = counters();
    const auto n = [](std::uint64_t value) { return std::to_string(value); };
    return describe() + ": " + n(c.framesToServer) + " frames sent, " + n(c.framesFromServer) + " received, " +
           n(c.framesLost) + " lost, " + n(c.losses) + " losses, " + n(c.reconnects) + " reconnects, " +
           n(c.failedAttempts) + " failed attempts, " + n(c.sendQueueDropped) + " dropped on the way out, " +
           n(c.refusedByBus) + " refused by the bus, " + n(c.errorReplies) + " error replies, " +
           n(c.malformedMessages) + " malformed messages, " + n(c.framesBeforeOkDropped) +
           " dropped before the ok, " + n(mBus->getCounters().refused) + " node frames refused";
}

// Returns true only once the server has accepted raw mode. A single failed attempt ends it with an
// error, whereas the thread started here goes on trying after later losses.
bool SocketcandClient::start(std::string& error)
{
    std::lock_guard<std::mutex> lifecycle(mLifecycle);
    if (mThread.joinable())
    {
        error = "the client is already started";
        return false;
    }
    if (mWake.fd() < 0)
    {
        error = mWakeError;
        return false;
    }
    // The bus goes online with the server's "< ok >" to rawmode, not before.
    mBus->setOffline(true);
    // Must exist before the first round, because apply() sends with this subscription's endpoint.
    // The callback only queues the frame, so whoever sends on the bus does not wait for the
    // network; a frame the queue does not take is counted as dropped.
    mSubscription = mBus->subscribe([this](const Sensors::CanBusFrame& f) {
        if (mSendQueue.offer(f.frame))
            return;
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCounters.sendQueueDropped;
    });
    mSession = std::make_unique<ClientSession>(mOptions.session, describe(), Clock::now());
    auto link = std::make_unique<Link>();
    // The first attempt in the caller's thread: a bench that cannot be reached ends the start.
    while (!mStopping && !mSession->online() && mSession->counters().failedAttempts == 0)
        round(*link);
    // A stop() that arrives just as the session goes online also makes the start fail.
    if (mStopping || !mSession->online())
    {
        closeLink(*link, Closing::Reset);
        // The subscription ends first, so no observer call is still offering frames when the queue
        // closes.
        mSubscription.reset();
        mSendQueue.close();
        mConnected = false;
        mBus->setOffline(true);
        error = "cannot connect to " + describe() + ": " + (mStopping ? "stopped" : mSession->failure());
        return false;
    }
    try
    {
        // From here on the Link and the session belong to the new thread. The lambda is mutable
        // because it moves the Link out of its own capture.
        mThread = std::thread([this, l = std::move(link)]() mutable { serve(std::move(l)); });
    }
    catch (const std::system_error& e)
    {
        // The Link went into the lambda, so its destructor has closed the socket by now; only the
        // bus side is left to undo.
        mSubscription.reset();
        mSendQueue.close();
        mConnected = false;
        mBus->setOffline(true);
        error = std::string("cannot start the client's thread: ") + e.what();
        return false;
    }
    return true;
}

// Must not be called from the client's own thread, which would then wait for itself to end.
void SocketcandClient::stop()
{
    // First the flag and the wake-up, which a start under way heeds; then the lock it holds.
    mStopping = true;
    if (mWake.fd() >= 0)
        mWake.wake();
    std::lock_guard<std::mutex> lifecycle(mLifecycle);
    // The thread must have ended before the subscription is reset, since apply() reads the
    // subscription's endpoint there.
    if (mThread.joinable())
        mThread.join();
    // Waits for an observer call in progress, which touches only the queue.
    mSubscription.reset();
    mSendQueue.close();
    mConnected = false;
    mBus->setOffline(true);
    mStopping = false; // a later start() runs
}

void SocketcandClient::serve(std::unique_ptr<Link> link)
{
    while (!mStopping)
        round(*link);
    publishCounters();
    // stop() leaves the bus offline once this thread has ended.
    closeLink(*link, Closing::Graceful);
}

// Brings the Link back to its empty state, ready for another attempt, and may be called when it is
// already empty. A graceful close leaves data already written for the kernel to deliver.
void SocketcandClient::closeLink(Link& link, Closing how)
{
    if (link.fd >= 0 && how == Closing::Reset)
        Plumbing::closeWithReset(link.fd);
    else if (link.fd >= 0)
        ::close(link.fd);
    link.fd = -1;
    link.connecting = false;
    // Drops only this Link's share; mLookup still holds a lookup that is under way, so
    // beginAttempt() can wait for it again.
    link.lookup.reset();
    link.addresses.clear();
    link.nextAddress = 0;
}

// Carries out the events in order. Callers pass mEvents itself, so nothing called from here may
// change that vector.
void SocketcandClient::apply(const std::vector<ClientEvent>& events)
{
    // Whoever sees what an event did sees the counters it changed.
    publishCounters();
    for (const ClientEvent& event : events)
        switch (event.kind)
        {
        // On a stop, the break leaves only the switch: the remaining frames are skipped, but
        // Offline and Record events after them are still carried out.
        case ClientEvent::Kind::FrameToBus:
        {
            // A bus send may wait for room; a stop does not wait for the rest.
            if (mStopping)
                break;
            // Sent without holding mMutex, as the send may wait; the lock is taken only for the
            // count, so counters() is not held up by a slow bus.
            const bool taken = mBus->send(event.frame, mSubscription.endpoint(), event.micros) ==
                               Sensors::CanSendResult::Sent;
            std::lock_guard<std::mutex> lock(mMutex);
            ++(taken ? mCounters.framesFromServer : mCounters.refusedByBus);
            break;
        }
        case ClientEvent::Kind::Online:
            // The queue opens before the bus goes online, so that the first frame from the bus
            // finds it open.
            mSendQueue.open();
            mConnected = true;
            mBus->setOffline(false);
            break;
        case ClientEvent::Kind::Offline:
        {
            // The bus goes offline before the queue closes, the reverse of going online. The count
            // that close() returns goes to the session as lost frames.
            mBus->setOffline(true);
            mConnected = false;
            // Taken from the bus for the server, never sent.
            mSession->lostBeforeAdded(mSendQueue.close());
            break;
        }
        case ClientEvent::Kind::Record:
            ZyLog::Streamer(event.level, __LINE__, __FILE__, "SocketcandClient") << event.text;
            break;
        }
}

// Ends in one of two ways: link.lookup is set, so that wait() watches it, or the session has been
// told that the attempt failed.
void SocketcandClient::beginAttempt(Link& link, SessionTime now)
{
    closeLink(link, Closing::Reset);
    // A lookup that still hangs is waited for again rather than joined by another thread.
    if (mLookup && !mLookup->finished())
    {
        link.lookup = mLookup;
        return;
    }
    // A finished lookup is not used again; each attempt resolves the name anew and so follows a
    // host whose address has changed.
    mLookup.reset();
    auto lookup = std::make_shared<Lookup>();
    lookup->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (lookup->fd < 0)
    {
        // apply() carries out whatever is in the vector, so events already dealt with must go
        // first.
        mEvents.clear();
        mSession->connectFailed(now, std::string("cannot look up the host: ") + std::strerror(errno), mEvents);
        apply(mEvents);
        return;
    }
    link.lookup = lookup;
    mLookup = lookup;
    // A resolver given in the options is used even for a numeric host. Otherwise the conversion is
    // done here, yet its result still goes through finish(), so the rounds take the same path as
    // for a name.
    if (!mOptions.resolve && isNumericHost(mOptions.host))
    {
        // An address needs no lookup: getaddrinfo only converts it.
        std::vector<ResolvedAddress> addresses;
        std::string error;
        const bool ok = lookUp(mOptions.host, mOptions.port, AI_NUMERICHOST, addresses, error);
        lookup->finish(ok, std::move(addresses), std::move(error));
        return;
    }
    try
    {
        // getaddrinfo() can block for a long time and cannot be cancelled, hence a detached
        // thread. It captures copies and the shared Lookup but not this, because the client may be
        // destroyed before it ends.
        std::thread([lookup, host = mOptions.host, port = mOptions.port, resolve = mOptions.resolve] {
            std::vector<ResolvedAddress> addresses;
            std::string error;
            const bool ok = resolve ? resolve(host, port, addresses, error) : lookUp(host, port, 0, addresses, error);
            lookup->finish(ok, std::move(addresses), std::move(error));
        }).detach();
    }
    catch (const std::system_error& e)
    {
        // Both shares must go: no thread will ever finish this lookup, and a kept mLookup would
        // make every later attempt wait for it.
        link.lookup.reset();
        mLookup.reset();
        mEvents.clear();
        mSession->connectFailed(now, std::string("cannot start a name lookup: ") + e.what(), mEvents);
        apply(mEvents);
    }
}

// Goes through the addresses until one connects or has a connect under way. An address that fails
// only leaves its error behind; the session hears of one failure, with the last error, when the
// list is used up.
void SocketcandClient::connectNext(Link& link, SessionTime now)
{
    while (link.nextAddress < link.addresses.size())
    {
        const ResolvedAddress& a = link.addresses[link.nextAddress++];
        const int fd = ::socket(a.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
        {
            link.lastError = std::strerror(errno);
            continue;
        }
        const auto* address = reinterpret_cast<const sockaddr*>(&a.address);
        // Both ways give 0 or an errno value, not -1. EINPROGRESS is the usual result on a
        // non-blocking socket, and connectDone() then learns the outcome.
        const int result = mOptions.connect ? mOptions.connect(fd, address, a.length)
                                            : (::connect(fd, address, a.length) == 0 ? 0 : errno);
        if (result != 0 && result != EINPROGRESS)
        {
            link.lastError = std::strerror(result);
            ::close(fd);
            continue;
        }
        link.fd = fd;
        link.connecting = result == EINPROGRESS;
        mLoopback = Plumbing::isLoopback(address);
        if (!link.connecting)
            linkUp(link, now);
        return;
    }
    mEvents.clear();
    mSession->connectFailed(now, link.lastError.empty() ? "no address" : link.lastError, mEvents);
    apply(mEvents);
}

// Connected, at once or later: the link's own signs of life (TCP keep-alive and a
// limit on unacknowledged data) beside the protocol's "< echo >" that the session sends.
void SocketcandClient::linkUp(Link& link, SessionTime now)
{
    link.connecting = false;
    std::string error;
    // The session is told of the connection only once these options are set; a socket that refuses
    // them counts as a failed address.
    if (!Plumbing::setLinkOptions(link.fd, mOptions.session.deadLinkTimeout, error))
    {
        ::close(link.fd);
        link.fd = -1;
        link.lastError = "cannot set " + error;
        // connectNext() may call linkUp() again, but each call uses up an address, so the list's
        // length bounds the nesting.
        connectNext(link, now);
        return;
    }
    mSession->connected(now);
}

namespace {

// On a TCP socket SIOCOUTQ gives the bytes in the send queue that the peer has not acknowledged,
// whether sent yet or not.
std::uint64_t unacknowledgedBytes(int fd)
{
    int bytes = 0;
    if (::ioctl(fd, SIOCOUTQ, &bytes) != 0 || bytes < 0)
        return UINT64_MAX; // unknown: nothing counts as acknowledged
    return static_cast<std::uint64_t>(bytes);
}

} // namespace

void SocketcandClient::round(Link& link)
{
    // Before the wait: deadlines, a due attempt, frames from the bus.
    ClientSession& session = *mSession;
    auto now = Clock::now();
    mEvents.clear();
    session.tick(now, mEvents);
    apply(mEvents);
    // The tick may have given up the link or an attempt still in its lookup; what is left of it is
    // closed before a new attempt can begin.
    if (!session.linkOpen() && (link.fd >= 0 || link.lookup))
        closeLink(link, Closing::Reset);
    // Read and cleared in one step, so a request that comes in right after it is kept for the next
    // round.
    if (mRetryNow.exchange(false))
        session.retryNow(now);
    if (session.shouldConnect(now))
        beginAttempt(link, now);
    // While the session wants no frames they stay in mSendQueue. Taking them before the wait lets
    // wait() see the output they make and ask for POLLOUT.
    if (session.wantsFrames())
    {
        for (const auto& frame : mSendQueue.takeAll())
            session.addFrame(frame, now);
    }

    pollfd p[3];
    if (!wait(link, p, now))
        return;
    // The wait may have been long, so the handlers below need a fresh time.
    now = Clock::now();
    if (link.lookup && link.fd < 0 && (p[1].revents & POLLIN))
        lookupDone(link, now);
    else if (link.fd >= 0 && link.connecting && (p[2].revents & (POLLOUT | POLLERR | POLLHUP)))
        connectDone(link, now);
    else if (link.fd >= 0 && !link.connecting && (p[2].revents & (POLLIN | POLLHUP | POLLERR)))
        readAvailable(link, now);
    // Comes after the reading, so answers to what was just read leave in the same round. It also
    // runs with nothing to write, because it updates the acknowledged count.
    if (link.fd >= 0 && !link.connecting && session.linkOpen())
        writePending(link, now);
    if (!session.linkOpen() && (link.fd >= 0 || link.lookup))
        closeLink(link, Closing::Reset);
    publishCounters();
}

// Returns false only when the client is stopping. poll() skips an entry whose descriptor is
// negative, so each of the three keeps its place even when unused.
bool SocketcandClient::wait(Link& link, pollfd (&p)[3], SessionTime now)
{
    const ClientSession& session = *mSession;
    p[0] = pollfd{mWake.fd(), POLLIN, 0};
    p[1] = pollfd{link.lookup && link.fd < 0 ? link.lookup->fd : -1, POLLIN, 0};
    p[2] = pollfd{-1, 0, 0};
    // POLLOUT is asked for only while connecting or with output waiting; a connected socket is
    // nearly always writable, and the loop would otherwise spin.
    if (link.fd >= 0)
        p[2] = pollfd{link.fd,
                      static_cast<short>(link.connecting ? POLLOUT
                                                         : POLLIN | (session.output().empty() ? 0 : POLLOUT)),
                      0};
    auto wakeAt = session.nextDeadline(now);
    // Frames count as sent once acknowledged: look again soon while some are not.
    if (session.framesInFlight() > 0 && link.fd >= 0)
        wakeAt = std::min(wakeAt, now + kAckCheck);
    if (::poll(p, 3, Plumbing::pollTimeout(now, wakeAt)) < 0 && errno != EINTR)
        p[0].revents = p[1].revents = p[2].revents = 0;
    // Left undrained, the descriptor would stay readable and every later poll would return at
    // once.
    if (p[0].revents & POLLIN)
        mWake.drain();
    mEvents.clear();
    return !mStopping;
}

void SocketcandClient::lookupDone(Link& link, SessionTime now)
{
    bool ok;
    std::string error;
    {
        // finish() stores the result under this same mutex, possibly on another thread.
        std::lock_guard<std::mutex> lock(link.lookup->mutex);
        ok = link.lookup->ok;
        link.addresses = link.lookup->addresses;
        error = link.lookup->error;
    }
    // Nobody reads the eventfd, so it stays readable; letting go of the lookup is what stops
    // wait() from watching it.
    link.lookup.reset();
    link.nextAddress = 0;
    // After a failed lookup with no addresses, connectNext() has nothing to try and reports this
    // error.
    link.lastError = ok ? std::string() : error;
    connectNext(link, now);
}

void SocketcandClient::connectDone(Link& link, SessionTime now)
{
    int result = 0;
    socklen_t length = sizeof result;
    // A writable socket shows only that the connect has ended. SO_ERROR tells how: 0 for a
    // connection, otherwise the errno value of the failure.
    if (::getsockopt(link.fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0)
        result = errno;
    if (result == 0)
    {
        linkUp(link, now);
        return;
    }
    ::close(link.fd);
    link.fd = -1;
    link.connecting = false;
    link.lastError = std::strerror(result);
    connectNext(link, now);
}

void SocketcandClient::readAvailable(Link& link, SessionTime now)
{
    ClientSession& session = *mSession;
    const auto begin = Clock::now();
    for (std::size_t bytes = 0; bytes < kReadBytesPerRound && session.linkOpen() && !mStopping &&
                                Clock::now() - begin < kReadTimePerRound;)
    {
        char buffer[kReadPiece];
        const ssize_t n = ::recv(link.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // Nothing to read, or a signal came first. The link is fine, and the next poll reports any
        // data.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        mEvents.clear();
        if (n == 0)
            session.linkFailed(now, "the server closed the connection", mEvents);
        else if (n < 0)
            session.linkFailed(now, std::strerror(errno), mEvents);
        else
            session.received(buffer, static_cast<std::size_t>(n), now, mEvents);
        apply(mEvents);
        // A piece that was not filled most likely emptied the socket. If more has come since,
        // poll() reports it again, so nothing is lost by leaving.
        if (n <= 0 || static_cast<std::size_t>(n) < sizeof buffer)
            return;
        bytes += static_cast<std::size_t>(n);
    }
}

void SocketcandClient::writePending(Link& link, SessionTime now)
{
    ClientSession& session = *mSession;
    while (!session.output().empty())
    {
        // The socket may take only part of the output. wrote() is told how much, and the loop
        // offers the rest until the output is empty or the socket is full.
        const ssize_t n =
            ::send(link.fd, session.output().data(), session.output().size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
        {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            {
                mEvents.clear();
                session.linkFailed(now, std::strerror(errno), mEvents);
                apply(mEvents);
            }
            break;
        }
        session.wrote(static_cast<std::size_t>(n), now);
    }
    // Asked on every pass, even if nothing was sent, since acknowledgements arrive on their own;
    // wait() wakes every kAckCheck for this while frames are in flight.
    if (session.linkOpen())
        session.unacknowledged(unacknowledgedBytes(link.fd));
}

void SocketcandClient::publishCounters()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Replaces only the base part, which the session counts. The fields that ClientCounters adds
    // to it keep their values.
    static_cast<ClientSessionCounters&>(mCounters) = mSession->counters();
    // The largest time stands for no attempt being due, which is what nextAttempt() returns unless
    // the session is waiting to retry.
    mNextAttempt = mSession->stage() == ClientSession::Stage::Waiting ? mSession->retryAt() : SessionTime::max();
}

void SocketcandClient::retryNow()
{
    // The flag is set before the wake-up, so the round that follows the wake-up finds it.
    mRetryNow = true;
    mWake.wake();
}

SessionTime SocketcandClient::nextAttempt() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mNextAttempt;
}

} // namespace SocketCand
