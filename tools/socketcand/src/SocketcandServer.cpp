#include "socketcand/SocketcandServer.h"

#include "socketcand/Protocol.h"
#include "socketcand/ServerSession.h"

#include "zylog/Streamer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace SocketCand {

struct SocketcandServer::Counters
{
    std::atomic<std::uint64_t> connections{0}, framesToClients{0}, framesFromClients{0}, droppedFrames{0},
        slowClientsClosed{0}, malformedLines{0}, refusedFrames{0}, openClients{0}, refusedClients{0},
        rawModeTimeouts{0}, acceptFailures{0};
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t SEND_PIECE = 16 * 1024;
// Reads from one client per round, so that a client that never stops sending
// cannot keep the others waiting.
constexpr int READS_PER_ROUND = 16;
// Out of descriptors, accept() fails while the listener stays readable: rest this long.
constexpr std::chrono::milliseconds ACCEPT_REST{100};

struct QueuedFrame
{
    std::uint64_t micros; // wall clock when the frame went on the bus
    _TGENERIC_CAN_FRAME frame;
};

// Filled by the bus observer in the sending thread, emptied by the server thread.
struct ClientQueue
{
    std::mutex mutex;
    std::deque<QueuedFrame> frames;
    std::uint64_t dropped = 0;
    std::atomic<bool> tooSlow{false};
};

bool isLoopback(const in_addr& address)
{
    return (ntohl(address.s_addr) >> 24) == 127;
}

bool isLoopback(const in6_addr& address)
{
    if (IN6_IS_ADDR_LOOPBACK(&address))
        return true;
    if (!IN6_IS_ADDR_V4MAPPED(&address))
        return false;
    in_addr v4;
    std::memcpy(&v4, address.s6_addr + 12, sizeof v4);
    return isLoopback(v4);
}

// "127.0.0.1:PORT" or "[::1]:PORT", for records about one client.
std::string peerName(const sockaddr_storage& peer)
{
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
        Sensors::CanEndpointId endpoint = Sensors::CAN_ENDPOINT_HOST;
        std::deque<_TGENERIC_CAN_FRAME> frames;
        std::uint64_t refused = 0; // not yet answered by the server thread
        bool paused = false;       // the server thread reads no more from the client until this clears
        bool gone = false;         // the client closed: its frames are dropped
    };

    BusSender(std::shared_ptr<Sensors::CanBus> bus, const WakeEvent* wake, std::shared_ptr<Counters> counters,
              std::size_t limit)
        : mBus(std::move(bus)), mWake(wake), mCounters(std::move(counters)), mLimit(limit),
          mThread([this] { run(); })
    {
    }
    ~BusSender()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
        }
        mChanged.notify_one();
        mThread.join();
    }

    std::shared_ptr<Queue> add(Sensors::CanEndpointId endpoint)
    {
        auto queue = std::make_shared<Queue>();
        queue->endpoint = endpoint;
        std::lock_guard<std::mutex> lock(mMutex);
        mQueues.push_back(queue);
        return queue;
    }
    void remove(const std::shared_ptr<Queue>& queue)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        queue->gone = true;
        queue->frames.clear();
        mQueues.erase(std::remove(mQueues.begin(), mQueues.end(), queue), mQueues.end());
    }
    // False when the client has as many frames waiting as it may: read no more from it.
    bool push(Queue& queue, const std::vector<_TGENERIC_CAN_FRAME>& frames)
    {
        bool open;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            queue.frames.insert(queue.frames.end(), frames.begin(), frames.end());
            open = queue.frames.size() < mLimit;
            queue.paused = !open;
        }
        if (!frames.empty())
            mChanged.notify_one();
        return open;
    }
    bool paused(const Queue& queue) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return queue.paused;
    }
    std::uint64_t takeRefused(Queue& queue)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::exchange(queue.refused, 0);
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        std::vector<std::pair<std::shared_ptr<Queue>, _TGENERIC_CAN_FRAME>> round;
        while (!mStopping)
        {
            round.clear();
            for (const auto& queue : mQueues)
                if (!queue->frames.empty())
                {
                    round.emplace_back(queue, queue->frames.front());
                    queue->frames.pop_front();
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
                // The server reads again once half the client's room is free.
                if (queue.paused && queue.frames.size() <= mLimit / 2)
                {
                    queue.paused = false;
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
    const std::size_t mLimit;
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
    std::shared_ptr<ClientQueue> queue = std::make_shared<ClientQueue>();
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

bool parseListenAddress(const std::string& text, std::string& host, std::uint16_t& port, std::string& error)
{
    std::string hostPart = "127.0.0.1";
    std::string portPart = text;
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos)
    {
        hostPart = text.substr(0, colon);
        portPart = text.substr(colon + 1);
        // An IPv6 address is written in brackets, so that its colons and the port's are told apart.
        if (hostPart.size() >= 2 && hostPart.front() == '[' && hostPart.back() == ']')
            hostPart = hostPart.substr(1, hostPart.size() - 2);
        else if (hostPart.find_first_of("[]:") != std::string::npos)
        {
            error = "write an IPv6 host in brackets, as in [::1]:PORT, not '" + text + "'";
            return false;
        }
        if (hostPart.empty())
        {
            error = "empty host in '" + text + "'";
            return false;
        }
    }
    if (portPart.empty() || portPart.size() > 5 || portPart.find_first_not_of("0123456789") != std::string::npos)
    {
        error = "bad port in '" + text + "' (expected [HOST:]PORT, PORT 0 to 65535)";
        return false;
    }
    const unsigned long value = std::stoul(portPart);
    if (value > 65535)
    {
        error = "port out of range in '" + text + "'";
        return false;
    }
    host = hostPart;
    port = static_cast<std::uint16_t>(value);
    return true;
}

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
        loopback = isLoopback(v4.sin_addr);
    }
    else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1)
    {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(mOptions.port);
        length = sizeof v6;
        loopback = isLoopback(v6.sin6_addr);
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
    return out;
}

void SocketcandServer::serve()
{
    std::map<Sensors::CanBus*, std::unique_ptr<BusSender>> senders; // outlives the clients, which use them
    std::list<Client> clients;
    Counters& counters = *mCounters;
    const WakeEvent* const wakeEvent = &mWake;
    const std::size_t capacity = mOptions.clientQueueFrames;
    const std::uint64_t dropLimit = mOptions.clientDropLimit;
    ServerSessionOptions sessionOptions;
    sessionOptions.firstFrameDelay = mOptions.firstFrameDelay;
    sessionOptions.rawModeDeadline = mOptions.rawModeDeadline;
    sessionOptions.framesPerSecond = mOptions.clientFramesPerSecond;

    // What a session asked for besides its output: records, frames for the bus, a subscription.
    const auto apply = [&](Client& client, const ServerSessionEvents& events) {
        counters.malformedLines += events.malformed;
        for (const std::string& record : events.records)
            ZyLog::Streamer(3, __LINE__, __FILE__, "SocketcandServer") << record;
        if (events.subscribe && client.bus)
        {
            std::shared_ptr<ClientQueue> queue = client.queue;
            std::shared_ptr<Counters> shared = mCounters;
            client.subscription = client.bus->subscribe([queue, shared, wakeEvent, capacity,
                                                         dropLimit](const Sensors::CanBusFrame& f) {
                bool wakeServer = false;
                {
                    std::lock_guard<std::mutex> lock(queue->mutex);
                    if (queue->frames.size() >= capacity)
                    {
                        ++shared->droppedFrames;
                        if (++queue->dropped >= dropLimit && !queue->tooSlow.exchange(true))
                            wakeServer = true;
                    }
                    else
                    {
                        wakeServer = queue->frames.empty();
                        queue->frames.push_back(QueuedFrame{f.wallMicros, f.frame});
                    }
                }
                if (wakeServer)
                    wakeEvent->wake();
            });
            auto& sender = senders[client.bus.get()];
            if (!sender)
                sender = std::make_unique<BusSender>(client.bus, wakeEvent, mCounters, mOptions.clientSendFrames);
            client.sender = sender.get();
            client.toBus = sender->add(client.subscription.endpoint());
        }
        if (!events.framesToBus.empty() && client.sender)
            client.sender->push(*client.toBus, events.framesToBus);
    };

    const auto readFrom = [&](Client& client, Clock::time_point now) -> bool {
        char buffer[4096];
        for (int round = 0; round < READS_PER_ROUND && client.session->wantsInput(); ++round)
        {
            if (!client.session->inputAllowed(now))
                return true;
            if (client.sender && client.sender->paused(*client.toBus))
                return true;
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
    };

    const auto writeTo = [&](Client& client, Clock::time_point now) -> bool {
        ServerSession& session = *client.session;
        if (session.wantsFrames(now))
        {
            std::deque<QueuedFrame> frames;
            {
                std::lock_guard<std::mutex> lock(client.queue->mutex);
                frames.swap(client.queue->frames);
            }
            for (const QueuedFrame& frame : frames)
                session.addFrame(frame.micros, frame.frame);
            counters.framesToClients += frames.size();
        }
        while (!session.output().empty())
        {
            // Pieces below the loopback segment size, so that a piece arrives whole.
            const std::size_t piece = std::min(session.output().size(), SEND_PIECE);
            const ssize_t n = ::send(client.fd, session.output().data(), piece, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            session.wrote(static_cast<std::size_t>(n));
        }
        return true;
    };

    // Out of descriptors or clients: one record when it begins, none while it lasts.
    Clock::time_point acceptAgain;
    bool outOfDescriptors = false;
    bool atClientLimit = false;
    const auto accept = [&](Clock::time_point now) {
        for (;;)
        {
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            const int fd =
                ::accept4(mListenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
            {
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED)
                    return;
                // The connection waits in the backlog; the listener stays readable, so
                // polling it now would spin. Rest, and try again.
                ++counters.acceptFailures;
                acceptAgain = now + ACCEPT_REST;
                if (!outOfDescriptors)
                    ZyLog::Streamer(3, __LINE__, __FILE__, "SocketcandServer")
                        << "socketcand: cannot accept a client: " << std::strerror(error) << "; trying again every "
                        << ACCEPT_REST.count() << " ms";
                outOfDescriptors = true;
                return;
            }
            if (outOfDescriptors)
                ZyLog::Streamer(2, __LINE__, __FILE__, "SocketcandServer") << "socketcand: accepting clients again";
            outOfDescriptors = false;
            const std::string name = peerName(peer);
            if (clients.size() >= mOptions.maxClients)
            {
                static const char refusal[] = "< error too many clients >";
                [[maybe_unused]] const ssize_t n = ::send(fd, refusal, sizeof refusal - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(fd);
                ++counters.refusedClients;
                if (!atClientLimit)
                    ZyLog::Streamer(3, __LINE__, __FILE__, "SocketcandServer")
                        << "socketcand: " << clients.size() << " clients, the limit: refused " << name
                        << " and every other until one leaves";
                atClientLimit = true;
                continue;
            }
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            clients.emplace_back();
            Client& client = clients.back();
            client.fd = fd;
            client.session = std::make_unique<ServerSession>(
                name,
                [this, &client](int cuaId) {
                    client.bus = mBusFor ? mBusFor(cuaId) : nullptr;
                    return client.bus != nullptr;
                },
                sessionOptions, now);
            ++counters.connections;
            ++counters.openClients;
        }
    };

    std::vector<pollfd> polled;
    while (!mStopping)
    {
        const auto now = Clock::now();
        const bool accepting = now >= acceptAgain;
        polled.clear();
        polled.push_back(pollfd{mWake.fd(), POLLIN, 0});
        polled.push_back(pollfd{mListenFd, static_cast<short>(accepting ? POLLIN : 0), 0});
        Clock::time_point wakeAt = accepting ? Clock::time_point::max() : acceptAgain;
        for (Client& client : clients)
        {
            const ServerSession& session = *client.session;
            short events = 0;
            if (session.wantsInput() && session.inputAllowed(now) &&
                !(client.sender && client.sender->paused(*client.toBus)))
                events |= POLLIN;
            if (!session.output().empty())
                events |= POLLOUT;
            polled.push_back(pollfd{client.fd, events, 0});
            wakeAt = std::min(wakeAt, session.nextDeadline(now));
        }
        int timeoutMs = -1;
        if (wakeAt != Clock::time_point::max())
            timeoutMs = static_cast<int>(std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count() + 1, 0, 60000));
        if (::poll(polled.data(), polled.size(), timeoutMs) < 0 && errno != EINTR)
            break;
        if (mStopping)
            break;

        const auto then = Clock::now();
        if (polled[0].revents & POLLIN)
            mWake.drain();
        const std::size_t polledClients = clients.size();
        if (polled[1].revents & POLLIN)
            accept(then);

        // Clients accepted just now have no entry in `polled`; they are only written to.
        std::size_t index = 2;
        std::size_t seen = 0;
        for (auto it = clients.begin(); it != clients.end();)
        {
            Client& client = *it;
            ServerSession& session = *client.session;
            bool alive = true;
            if (seen++ < polledClients)
            {
                const short revents = polled[index++].revents;
                const bool paused =
                    (client.sender && client.sender->paused(*client.toBus)) || !session.inputAllowed(then);
                if ((!session.wantsInput() || paused) && (revents & (POLLHUP | POLLERR)))
                    alive = false; // closed altogether (a reset answered what it was sent)
                else if (revents & (POLLIN | POLLHUP | POLLERR))
                    alive = readFrom(client, then);
            }
            if (alive && client.sender)
                session.busRefused(client.sender->takeRefused(*client.toBus));
            ServerSessionEvents events;
            const bool wasOpen = session.closeReason() == ServerSession::CloseReason::None;
            session.tick(then, events);
            apply(client, events);
            if (wasOpen && session.closeReason() == ServerSession::CloseReason::NoRawMode)
                ++counters.rawModeTimeouts;
            if (alive && (client.queue->tooSlow || session.closeReason() == ServerSession::CloseReason::OutputLimit))
            {
                ++counters.slowClientsClosed;
                std::uint64_t dropped;
                {
                    std::lock_guard<std::mutex> lock(client.queue->mutex);
                    dropped = client.queue->dropped;
                }
                ZyLog::Streamer(3, __LINE__, __FILE__, "SocketcandServer")
                    << "socketcand: closed the client " << session.peer() << ", which did not read: " << dropped
                    << " frames dropped, " << session.output().size() << " bytes unsent";
                alive = false;
            }
            if (alive)
                alive = writeTo(client, then);
            if (alive && session.closeReason() != ServerSession::CloseReason::None)
            {
                // Its last words (an error, the replies it asked for) if the socket takes them.
                writeTo(client, then);
                alive = false;
            }
            if (alive)
            {
                ++it;
            }
            else
            {
                --counters.openClients;
                it = clients.erase(it);
            }
        }
        if (clients.size() < mOptions.maxClients)
            atClientLimit = false;
    }
    counters.openClients -= clients.size();
    clients.clear();
}

} // namespace SocketCand
