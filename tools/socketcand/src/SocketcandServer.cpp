#include "socketcand/SocketcandServer.h"

#include "socketcand/Protocol.h"
#include "socketcand/ServerSession.h"

#include "plumbing/BoundedInbox.h"
#include "plumbing/LinkOptions.h"
#include "plumbing/Loopback.h"
#include "plumbing/PollTimeout.h"
#include "plumbing/StopWaiter.h"

#include "zylog/Streamer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace SocketCand {

struct SocketcandServer::Counters
{
    std::atomic<std::uint64_t> connections{0}, framesToClients{0}, framesFromClients{0}, droppedFrames{0},
        slowClientsClosed{0}, malformedLines{0}, refusedFrames{0}, openClients{0}, refusedClients{0},
        rawModeTimeouts{0}, acceptFailures{0}, idleClientsClosed{0}, loopRestarts{0};
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSendPiece = 16 * 1024;
// Reads from one client per round, so that a client that never stops sending
// cannot keep the others waiting.
constexpr int kReadsPerRound = 16;
// Out of descriptors, accept() fails while the listener stays readable: rest this long.
constexpr std::chrono::milliseconds kAcceptRest{100};
// After a failed poll(), the loop starts again this much later.
constexpr std::chrono::milliseconds kRestartRest{100};

struct QueuedFrame
{
    std::uint64_t micros; // wall clock when the frame went on the bus
    _TGENERIC_CAN_FRAME frame;
};

// Filled by the bus observer in the sending thread, emptied by the server thread.
using ClientInbox = Plumbing::BoundedInbox<QueuedFrame>;

// "127.0.0.1:PORT" or "[::1]:PORT", for records about one client.
std::string peerName(const sockaddr_storage& peer)
{
    // The question mark is what remains in the name if the address family is neither IPv4 nor
    // IPv6.
    char host[INET6_ADDRSTRLEN] = "?";
    if (peer.ss_family == AF_INET)
    {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    if (peer.ss_family == AF_INET6)
    {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    return host;
}

} // namespace

// Puts the frames that clients send on one bus, in a thread of its own: CanBus::send()
// may wait for room or for its turn, and the server's thread must not. It takes one
// frame of each client in turn, so a client that floods its bus delays another's
// frame by at most one of its own.
class SocketcandServer::BusSender
{
public:
    struct Queue
    {
        Sensors::CanEndpointId endpoint = Sensors::kCanEndpointHost;
        std::deque<_TGENERIC_CAN_FRAME> frames;
        // Not yet told to the server thread: frames taken for the bus, and of those the refused.
        std::uint64_t taken = 0;
        std::uint64_t refused = 0;
        // The server thread is woken when no more than this many frames wait.
        std::size_t wakeAt = SIZE_MAX;
        bool gone = false; // the client closed: its queue goes once its frames are out
    };

    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    // Throws std::system_error when its thread cannot start.
    BusSender(std::shared_ptr<Sensors::CanBus> bus, const WakeEvent* wake, std::shared_ptr<Counters> counters,
              const ThreadStarter& start)
        : mBus(std::move(bus)), mWake(wake), mCounters(std::move(counters)),
          mThread(start ? start([this] { run(); }) : std::thread([this] { run(); }))
    {
    }
    ~BusSender() { Plumbing::stopWaiter(mThread, mMutex, mChanged, mStopping); }

    std::shared_ptr<Queue> add(Sensors::CanEndpointId endpoint)
    {
        auto queue = std::make_shared<Queue>();
        queue->endpoint = endpoint;
        std::lock_guard<std::mutex> lock(mMutex);
        mQueues.push_back(queue);
        return queue;
    }
    // The client closed. The frames it sent before still go on the bus, as a
    // client that sends and closes at once expects; then its queue is dropped.
    void remove(const std::shared_ptr<Queue>& queue)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            queue->gone = true;
        }
        mChanged.notify_one();
    }
    void push(Queue& queue, const std::vector<_TGENERIC_CAN_FRAME>& frames)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            queue.frames.insert(queue.frames.end(), frames.begin(), frames.end());
        }
        if (!frames.empty())
            mChanged.notify_one();
    }
    // What happened to the client's frames since the last call; the server thread
    // is woken when no more than `wakeAt` of them wait (SIZE_MAX: not for that).
    void takeProgress(Queue& queue, std::size_t wakeAt, std::uint64_t& taken, std::uint64_t& refused)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        taken = std::exchange(queue.taken, 0);
        refused = std::exchange(queue.refused, 0);
        queue.wakeAt = wakeAt;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        std::vector<std::pair<std::shared_ptr<Queue>, _TGENERIC_CAN_FRAME>> round;
        while (!mStopping)
        {
            round.clear();
            mQueues.erase(std::remove_if(mQueues.begin(), mQueues.end(),
                                         [](const auto& queue) { return queue->gone && queue->frames.empty(); }),
                          mQueues.end());
            for (const auto& queue : mQueues)
                if (!queue->frames.empty())
                {
                    round.emplace_back(queue, queue->frames.front());
                    queue->frames.pop_front();
                    ++queue->taken;
                }
            if (round.empty())
            {
                mChanged.wait(lock);
                continue;
            }
            lock.unlock();
            std::vector<bool> refused(round.size());
            for (std::size_t i = 0; i < round.size(); ++i)
            {
                refused[i] = mBus->send(round[i].second, round[i].first->endpoint) != Sensors::CanSendResult::Sent;
                ++(refused[i] ? mCounters->refusedFrames : mCounters->framesFromClients);
            }
            lock.lock();
            bool wakeServer = false;
            for (std::size_t i = 0; i < round.size(); ++i)
            {
                Queue& queue = *round[i].first;
                if (queue.gone)
                    continue;
                if (refused[i])
                {
                    ++queue.refused;
                    wakeServer = true;
                }
                if (queue.frames.size() <= queue.wakeAt)
                {
                    queue.wakeAt = SIZE_MAX;
                    wakeServer = true;
                }
            }
            if (wakeServer)
                mWake->wake();
        }
    }

    std::shared_ptr<Sensors::CanBus> mBus;
    const WakeEvent* mWake;
    std::shared_ptr<Counters> mCounters;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::shared_ptr<Queue>> mQueues;
    bool mStopping = false;
    std::thread mThread; // last: started once the members above exist
};

struct SocketcandServer::Client
{
    int fd = -1;
    std::unique_ptr<ServerSession> session;
    std::shared_ptr<Sensors::CanBus> bus; // of the channel the client opened
    Sensors::CanSubscription subscription;
    std::shared_ptr<ClientInbox> inbox;
    BusSender* sender = nullptr;
    std::shared_ptr<BusSender::Queue> toBus;

    ~Client()
    {
        // Waits for an observer call in progress, which touches only the queue.
        subscription.reset();
        if (sender && toBus)
            sender->remove(toBus);
        if (fd >= 0)
            ::close(fd);
    }
};

SocketcandServer::SocketcandServer(BusLookup busFor, ServerOptions options)
    : mBusFor(std::move(busFor)), mOptions(std::move(options)), mCounters(std::make_shared<Counters>())
{
}

SocketcandServer::~SocketcandServer()
{
    stop();
}

bool SocketcandServer::start(std::string& error)
{
    if (mThread.joinable() || mListenFd >= 0)
    {
        error = "the server is already started";
        return false;
    }
    const std::string host = mOptions.host == "localhost" ? "127.0.0.1" : mOptions.host;
    sockaddr_storage bound{};
    socklen_t length = 0;
    bool loopback = false;
    auto& v4 = reinterpret_cast<sockaddr_in&>(bound);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(bound);
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1)
    {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(mOptions.port);
        length = sizeof v4;
        loopback = Plumbing::isLoopback(reinterpret_cast<const sockaddr*>(&bound));
    }
    else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1)
    {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(mOptions.port);
        length = sizeof v6;
        loopback = Plumbing::isLoopback(reinterpret_cast<const sockaddr*>(&bound));
    }
    else
    {
        error = "'" + mOptions.host + "' is not an IPv4 or IPv6 address";
        return false;
    }
    if (!loopback && !mOptions.allowNonLoopback)
    {
        error = "refusing to listen on non-loopback address " + mOptions.host +
                ": anyone who can connect can act as the controller";
        return false;
    }

    const int fd = ::socket(bound.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Back-to-back connects beyond a short backlog wait for a SYN retransmit (1 s and more).
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), length) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    {
        error = "cannot listen on " + mOptions.host + ":" + std::to_string(mOptions.port) + ": " +
                std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (!mWake.open(error))
    {
        ::close(fd);
        return false;
    }
    mListenFd = fd;
    mPort = ntohs(bound.ss_family == AF_INET ? v4.sin_port : v6.sin6_port);
    mStopping = false;
    mThread = std::thread([this] { serve(); });
    return true;
}

std::uint16_t SocketcandServer::port() const
{
    return mPort;
}

void SocketcandServer::stop()
{
    // The thread goes first because it polls and accepts on mListenFd; closed under it, the number
    // could be reused for some other descriptor.
    mWake.stop(mThread, mStopping);
    if (mListenFd >= 0)
    {
        ::close(mListenFd);
        mListenFd = -1;
    }
}

ServerCounters SocketcandServer::counters() const
{
    const Counters& c = *mCounters;
    ServerCounters out;
    out.connections = c.connections.load();
    out.framesToClients = c.framesToClients.load();
    out.framesFromClients = c.framesFromClients.load();
    out.droppedFrames = c.droppedFrames.load();
    out.slowClientsClosed = c.slowClientsClosed.load();
    out.malformedLines = c.malformedLines.load();
    out.refusedFrames = c.refusedFrames.load();
    out.openClients = c.openClients.load();
    out.refusedClients = c.refusedClients.load();
    out.rawModeTimeouts = c.rawModeTimeouts.load();
    out.acceptFailures = c.acceptFailures.load();
    out.idleClientsClosed = c.idleClientsClosed.load();
    out.loopRestarts = c.loopRestarts.load();
    return out;
}

// The server thread's state and its steps; serve() runs it until a stop.
class SocketcandServer::Loop
{
public:
    explicit Loop(SocketcandServer& server) : mServer(server), mCounters(*server.mCounters) {}
    ~Loop()
    {
        mCounters.openClients -= mClients.size();
        mClients.clear(); // before the senders, which they use
    }

    // One turn: wait for a socket, a wake-up or a deadline, then serve what is due.
    // False when poll() failed (see pollError()).
    bool turn()
    {
        const auto now = Clock::now();
        const int timeoutMs = preparePoll(now);
        const auto& poll = mServer.mOptions.poll;
        if ((poll ? poll(mPolled.data(), mPolled.size(), timeoutMs)
                  : ::poll(mPolled.data(), mPolled.size(), timeoutMs)) < 0)
        {
            if (errno != EINTR)
            {
                mPollError = errno;
                return false;
            }
            for (pollfd& p : mPolled)
                p.revents = 0;
        }
        if (mServer.mStopping)
            return false;
        const auto then = Clock::now();
        if (mPolled[0].revents & POLLIN)
            mServer.mWake.drain();
        const std::size_t polledClients = mClients.size();
        if (mPolled[1].revents & POLLIN)
            acceptClients(then);
        // Clients accepted just now have no entry in mPolled; they are only written to.
        std::size_t index = 2;
        for (auto it = mClients.begin(); it != mClients.end();)
        {
            const short revents = index < polledClients + 2 ? mPolled[index++].revents : 0;
            if (serveClient(*it, revents, then))
                ++it;
            else
            {
                --mCounters.openClients;
                it = mClients.erase(it);
            }
        }
        if (mClients.size() < mServer.mOptions.maxClients)
            mAtClientLimit = false;
        return true;
    }
    int pollError() const { return mPollError; }

private:
    static bool paused(const Client& client, SessionTime now)
    {
        return client.session->waitsForBus() || !client.session->inputAllowed(now);
    }

    // The descriptors to wait on, and how long until the next deadline (-1: none).
    int preparePoll(SessionTime now)
    {
        const bool accepting = now >= mAcceptAgain;
        mPolled.clear();
        mPolled.push_back(pollfd{mServer.mWake.fd(), POLLIN, 0});
        mPolled.push_back(pollfd{mServer.mListenFd, static_cast<short>(accepting ? POLLIN : 0), 0});
        SessionTime wakeAt = accepting ? SessionTime::max() : mAcceptAgain;
        for (const Client& client : mClients)
        {
            const ServerSession& session = *client.session;
            short events = session.wantsInput() && !paused(client, now) ? POLLIN : 0;
            if (!session.output().empty())
                events |= POLLOUT;
            mPolled.push_back(pollfd{client.fd, events, 0});
            wakeAt = std::min(wakeAt, session.nextDeadline(now));
            // Frames that waited for the first-frame delay or for room in the output
            // wake nobody when that ends: a frame only wakes the loop into an empty queue.
            if (session.wantsFrames(now) && !client.inbox->empty())
                wakeAt = now;
        }
        return Plumbing::pollTimeout(now, wakeAt);
    }

    // Reads, deadlines, refusals and writes of one client; false when it is to be closed.
    bool serveClient(Client& client, short revents, SessionTime now)
    {
        ServerSession& session = *client.session;
        bool alive = true;
        if ((!session.wantsInput() || paused(client, now)) && (revents & (POLLHUP | POLLERR)))
            alive = false; // closed altogether (a reset answered what it was sent)
        else if (revents & (POLLIN | POLLHUP | POLLERR))
            alive = readFrom(client, now);
        if (alive && client.sender)
            takeBusProgress(client);
        session.framesDropped(client.inbox->refused());
        ServerSessionEvents events;
        session.tick(now, events);
        apply(client, events);
        if (alive && session.closeReason() == ServerSession::CloseReason::NotReading)
        {
            closeSlow(client);
            return false;
        }
        if (alive)
            alive = writeTo(client, now);
        if (alive && session.closeReason() != ServerSession::CloseReason::None)
        {
            // Its last words (an error, the replies it asked for) if the socket takes them.
            writeTo(client, now);
            alive = false;
        }
        return alive;
    }

    // Takes what the bus sender did with the client's frames; while its reads wait
    // for the bus, the sender wakes this thread when they may go on.
    static void takeBusProgress(Client& client)
    {
        std::uint64_t taken = 0;
        std::uint64_t refused = 0;
        client.sender->takeProgress(*client.toBus, client.session->busResumeAt(), taken, refused);
        client.session->busProgress(taken, refused);
    }

    void closeSlow(Client& client)
    {
        ++mCounters.slowClientsClosed;
        ZyLog::Streamer(3, __LINE__, __FILE__, "SocketcandServer")
            << "socketcand: closed the client " << client.session->peer()
            << ", which did not read: " << client.session->framesDropped()
            << " frames dropped, " << client.session->output().size() << " bytes unsent";
    }

    // What a session asked for besides its output: records, frames for the bus, a subscription.
    void apply(Client& client, const ServerSessionEvents& events)
    {
        mCounters.malformedLines += events.malformed;
        if (events.noRawMode)
            ++mCounters.rawModeTimeouts;
        for (const std::string& record : events.records)
            ZyLog::Streamer(3, __LINE__, __FILE__, "SocketcandServer") << record;
        if (events.subscribe && client.bus)
            subscribe(client);
        if (!events.framesToBus.empty() && client.sender)
        {
            client.sender->push(*client.toBus, events.framesToBus);
            if (client.session->busResumeAt() != SIZE_MAX)
                takeBusProgress(client);
        }
    }

    void subscribe(Client& client)
    {
        std::shared_ptr<ClientInbox> inbox = client.inbox;
        std::shared_ptr<Counters> shared = mServer.mCounters;
        const WakeEvent* wake = &mServer.mWake;
        // The client is closed at the drop limit: the loop is woken once to do it.
        const std::uint64_t wakeAtDrop = std::max<std::uint64_t>(1, mServer.mOptions.session.dropLimit);
        client.subscription = client.bus->subscribe([inbox, shared, wake, wakeAtDrop](const Sensors::CanBusFrame& f) {
            if (inbox->offer(QueuedFrame{f.wallMicros, f.frame}))
                return;
            ++shared->droppedFrames;
            if (inbox->refused() == wakeAtDrop)
                wake->wake();
        });
        auto& sender = mSenders[client.bus.get()];
        if (!sender)
            try
            {
                sender = std::make_unique<BusSender>(client.bus, wake, mServer.mCounters, mServer.mOptions.startThread);
            }
            catch (const std::system_error& e)
            {
                mSenders.erase(client.bus.get());
                client.subscription.reset();
                client.session->cannotServeBus();
                ZyLog::Streamer(3, __LINE__, __FILE__, "SocketcandServer")
                    << "socketcand: cannot start the sender of can" << client.session->channel() << ": " << e.what()
                    << "; closed the client " << client.session->peer();
                return;
            }
        client.sender = sender.get();
        client.toBus = sender->add(client.subscription.endpoint());
    }

    // False when the connection failed.
    bool readFrom(Client& client, SessionTime now)
    {
        char buffer[4096];
        for (int round = 0; round < kReadsPerRound && client.session->wantsInput() && !paused(client, now); ++round)
        {
            const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
            if (n == 0)
            {
                client.session->inputEnded();
                return true;
            }
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            // A client without TCP_NODELAY (python-can's) holds each message until the
            // previous one is acknowledged: a delayed acknowledgement would hold it 40 ms.
            const int on = 1;
            ::setsockopt(client.fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
            ServerSessionEvents events;
            client.session->receive(buffer, static_cast<std::size_t>(n), now, events);
            apply(client, events);
            if (static_cast<std::size_t>(n) < sizeof buffer)
                return true;
        }
        return true;
    }

    // False when the connection failed.
    bool writeTo(Client& client, SessionTime now)
    {
        ServerSession& session = *client.session;
        if (session.wantsFrames(now))
        {
            const std::deque<QueuedFrame> frames = client.inbox->takeAll();
            for (const QueuedFrame& frame : frames)
                session.addFrame(frame.micros, frame.frame);
            mCounters.framesToClients += frames.size();
        }
        while (!session.output().empty())
        {
            // Pieces below the loopback segment size, so that a piece arrives whole.
            const std::size_t piece = std::min(session.output().size(), kSendPiece);
            const ssize_t n = ::send(client.fd, session.output().data(), piece, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            session.wrote(static_cast<std::size_t>(n), now);
        }
        return true;
    }

    void acceptClients(SessionTime now)
    {
        for (;;)
        {
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            const int fd = ::accept4(mServer.mListenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
            {
                const int error = errno;
                if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR && error != ECONNABORTED)
                    restAccepting(now, error);
                return;
            }
            if (mOutOfDescriptors)
                ZyLog::Streamer(2, __LINE__, __FILE__, "SocketcandServer") << "socketcand: accepting clients again";
            mOutOfDescriptors = false;
            const std::string name = peerName(peer);
            if (openClients() >= mServer.mOptions.maxClients && !closeIdleFor(name, now))
                refuse(fd, name, now);
            else
                add(fd, name, now);
        }
    }

    // Out of descriptors (or memory), the connection waits in the backlog and the
    // listener stays readable: polling it now would spin. One record, a rest, and again.
    void restAccepting(SessionTime now, int error)
    {
        ++mCounters.acceptFailures;
        mAcceptAgain = now + kAcceptRest;
        if (!mOutOfDescriptors)
            ZyLog::Streamer(3, __LINE__, __FILE__, "SocketcandServer")
                << "socketcand: cannot accept a client: " << std::strerror(error) << "; trying again every "
                << kAcceptRest.count() << " ms";
        mOutOfDescriptors = true;
    }

    // Clients that are not closing already.
    std::size_t openClients() const
    {
        return static_cast<std::size_t>(std::count_if(mClients.begin(), mClients.end(), [](const Client& c) {
            return c.session->closeReason() == ServerSession::CloseReason::None;
        }));
    }

    // Every slot is taken: the idle raw-mode client that has been idle longest makes room, if any.
    bool closeIdleFor(const std::string& newcomer, SessionTime now)
    {
        std::vector<ServerSession*> sessions;
        for (Client& client : mClients)
            sessions.push_back(client.session.get());
        ServerSession* idle = sessionToCloseForNewcomer(sessions, now);
        if (!idle)
            return false;
        ServerSessionEvents events;
        idle->closeForNewcomer(newcomer, now, events);
        for (const std::string& record : events.records)
            ZyLog::Streamer(3, __LINE__, __FILE__, "SocketcandServer") << record;
        ++mCounters.idleClientsClosed;
        return true;
    }

    void refuse(int fd, const std::string& name, SessionTime now)
    {
        const ServerSession refused(name, nullptr, mServer.mOptions.session, now, true);
        [[maybe_unused]] const ssize_t n =
            ::send(fd, refused.output().data(), refused.output().size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        ++mCounters.refusedClients;
        // One record when the limit is reached, none for the next ones until a client leaves.
        if (!mAtClientLimit)
            ZyLog::Streamer(3, __LINE__, __FILE__, "SocketcandServer")
                << "socketcand: " << mClients.size() << " clients, the limit: refused " << name
                << " and every other until one leaves";
        mAtClientLimit = true;
    }

    void add(int fd, const std::string& name, SessionTime now)
    {
        std::string error;
        if (!Plumbing::setLinkOptions(fd, mServer.mOptions.clientDeadLink, error))
        {
            ::close(fd);
            ZyLog::Streamer(3, __LINE__, __FILE__, "SocketcandServer")
                << "socketcand: closed the client " << name << " at once: cannot set " << error;
            return;
        }
        mClients.emplace_back();
        Client& client = mClients.back();
        client.fd = fd;
        client.inbox = std::make_shared<ClientInbox>(mServer.mOptions.clientQueueFrames, mServer.mWake);
        SocketcandServer& server = mServer;
        client.session = std::make_unique<ServerSession>(
            name,
            [&server, &client](int cuaId) {
                client.bus = server.mBusFor ? server.mBusFor(cuaId) : nullptr;
                return client.bus != nullptr;
            },
            mServer.mOptions.session, now);
        ++mCounters.connections;
        ++mCounters.openClients;
    }

    SocketcandServer& mServer;
    Counters& mCounters;
    std::map<Sensors::CanBus*, std::unique_ptr<BusSender>> mSenders; // outlives the clients, which use them
    std::list<Client> mClients;
    std::vector<pollfd> mPolled;
    SessionTime mAcceptAgain;
    bool mOutOfDescriptors = false;
    bool mAtClientLimit = false;
    int mPollError = 0;
};

void SocketcandServer::serve()
{
    while (!mStopping)
    {
        int error = 0;
        {
            Loop loop(*this);
            while (!mStopping && loop.turn())
            {
            }
            error = loop.pollError();
        }
        if (mStopping)
            return;
        // A failed poll() leaves nothing to trust in the loop's state: it starts again
        // without clients (they see their connection end) after a rest, so a lasting
        // failure does not spin.
        ++mCounters->loopRestarts;
        ZyLog::Streamer(3, __LINE__, __FILE__, "SocketcandServer")
            << "socketcand: poll failed: " << std::strerror(error) << "; closed every client, serving again in "
            << kRestartRest.count() << " ms";
        pollfd wake{mWake.fd(), POLLIN, 0};
        if (::poll(&wake, 1, static_cast<int>(kRestartRest.count())) > 0)
            mWake.drain();
    }
}

} // namespace SocketCand
