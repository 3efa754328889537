/*
 * Serves CAN buses to TCP clients in socketcand's text protocol, with a single thread for all
 * connections. start() binds the listener and launches serve(), which polls a wake event, the
 * listener and the clients, then reads, answers and writes in each round. A client moves from
 * greeted through an open channel to raw mode, and raw mode is what subscribes it to the bus. Bus
 * observers run in the sending thread and touch the client's queue, the counters and the wake
 * event; the rest of a client belongs to the serving thread. stop() must end that thread before
 * the listener is closed.
 */
#include "socketcand/SocketcandServer.h"

#include "socketcand/Protocol.h"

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
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <sstream>
#include <vector>

namespace SocketCand {

// Shared between the server and every bus observer it registers, so an observer can still count
// while its client is being taken down.
struct SocketcandServer::Counters
{
    // Atomic because droppedFrames grows in the bus's sending threads while counters() may read
    // from yet another thread.
    std::atomic<std::uint64_t> connections{0}, framesToClients{0}, framesFromClients{0}, droppedFrames{0},
        slowClientsClosed{0}, malformedLines{0}, refusedFrames{0}, openClients{0};
};

namespace {

// Frames are taken from a client's queue only while less than this waits to be
// written, so a slow reader holds at most its queue plus this much.
constexpr std::size_t OUTPUT_LOW_WATER = 64 * 1024;
constexpr std::size_t SEND_PIECE = 16 * 1024;
// Frames alone keep a client's output below about 330 KiB; replies to a client that
// keeps asking without reading are what could pass this, and close it.
constexpr std::size_t OUTPUT_LIMIT = 1024 * 1024;
// Reads from one client per round, so that a client that never stops sending
// cannot keep the others waiting.
constexpr int READS_PER_ROUND = 16;

struct QueuedFrame
{
    std::uint64_t micros; // wall clock when the frame went on the bus
    _TGENERIC_CAN_FRAME frame;
};

// Filled by the bus observer in the sending thread, emptied by the server thread.
struct ClientQueue
{
    std::mutex mutex;
    // Bounded by the capacity that the observer checks before each push; writeTo() takes the whole
    // content at once.
    std::deque<QueuedFrame> frames;
    // A total over the whole connection: emptying the queue does not reset it, so drops spread
    // over a long time add up to the limit as well.
    std::uint64_t dropped = 0;
    // Atomic so that serve() can test it in every round without taking the mutex.
    std::atomic<bool> tooSlow{false};
};

// python-can's client reads 1024 bytes at a time and, after the last complete
// message of each read, throws one character away. So every message in raw mode
// begins with a blank for it to throw away, and is padded with blanks before its
// '>' to a multiple of MESSAGE_GRID bytes: reads of a backed-up stream then end
// between two messages, never just after the blank (which the client would report
// as "Bad data") nor inside one.
constexpr std::size_t MESSAGE_GRID = 64;

// The caller must pass a body that ends in '>', because the last character is cut off and written
// again after the padding.
void appendRawModeMessage(std::string& out, const char* body, std::size_t length)
{
    // body is "< ... >"; the blank goes before it and the padding before its '>'.
    const std::size_t unpadded = 1 + length;
    // Rounds up to the next multiple of 64. "< ok >" has 6 bytes, 7 with its blank, so (7 + 63) /
    // 64 * 64 = 64 and 57 blanks are added; a body of 63 bytes fills the grid exactly and gets
    // none.
    const std::size_t padded = (unpadded + MESSAGE_GRID - 1) / MESSAGE_GRID * MESSAGE_GRID;
    out += ' ';
    out.append(body, length - 1);
    out.append(padded - unpadded, ' ');
    out += '>';
}

// "< frame ID SECONDS.MICROSECONDS DATA >" as socketcand writes it.
void appendFrameMessage(std::string& out, const QueuedFrame& queued)
{
    // The longest text is 57 bytes: 39 up to the blank after the time (8 identifier digits and at
    // most 14 digits of seconds), 16 data digits and the closing " >". With the leading blank that
    // is 58, so each frame takes exactly one grid cell of 64 bytes.
    char text[80];
    const _TGENERIC_CAN_FRAME& f = queued.frame;
    int n;
    // The number of digits tells the reader the kind of identifier: identifier 1 is written
    // 00000001 when extended and 001 when standard. The masks keep a stray high bit from widening
    // the field.
    if (f.extendedId)
        n = std::snprintf(text, sizeof text, "< frame %08" PRIX32 " %" PRIu64 ".%06" PRIu64 " ",
                          f.identifier & 0x1FFFFFFFu, queued.micros / 1000000u, queued.micros % 1000000u);
    else
        n = std::snprintf(text, sizeof text, "< frame %03" PRIX32 " %" PRIu64 ".%06" PRIu64 " ",
                          f.identifier & 0x7FFu, queued.micros / 1000000u, queued.micros % 1000000u);
    static const char HEX[] = "0123456789ABCDEF";
    // A remote request carries a length but no bytes, so its data word stays empty. The cap at 8
    // also keeps the loop within the space reckoned for text.
    const unsigned length = f.remoteRequest ? 0u : (f.dataLength > 8 ? 8u : f.dataLength);
    for (unsigned i = 0; i < length; ++i)
    {
        // n starts at the terminator that snprintf wrote and overwrites it; no new one is needed
        // because the length is passed on explicitly.
        text[n++] = HEX[f.data[i] >> 4];
        text[n++] = HEX[f.data[i] & 0xF];
    }
    text[n++] = ' ';
    text[n++] = '>';
    appendRawModeMessage(out, text, static_cast<std::size_t>(n));
}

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
    // The IPv4 address is the last 4 of the 16 bytes, already in network order, so it is copied
    // without swapping.
    std::memcpy(&v4, address.s6_addr + 12, sizeof v4);
    return isLoopback(v4);
}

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

// One connection, owned by the list in serve(). It owns the socket and the subscription, so
// erasing it from the list is all that is needed to end both.
struct SocketcandServer::Client
{
    enum class State
    {
        // The state moves forward only: "open" leads to ChannelOpen and "rawmode" from there to
        // Raw. Nothing leads back, so a client that wants another channel has to connect again.
        Greeted,
        ChannelOpen,
        Raw
    };

    int fd = -1;
    std::string peer; // "HOST:PORT"
    State state = State::Greeted;
    // Holds the unfinished end of a message between two reads.
    MessageStream in;
    bool inputClosed = false; // the client has shut its sending side
    // Bytes not yet taken by the kernel. Replies and frames are appended here and leave in
    // writeTo(), which keeps them in the order in which they were produced.
    std::string out;
    // Set by "open" and held until the client goes, so the bus outlives the subscription, which
    // the destructor ends first.
    std::shared_ptr<Sensors::CanBus> bus;
    Sensors::CanSubscription subscription;
    // Shared because the observer keeps its own reference and must not depend on the Client
    // object.
    std::shared_ptr<ClientQueue> queue = std::make_shared<ClientQueue>();
    // Set on entering raw mode; frames that arrive earlier wait in the queue until this moment.
    std::chrono::steady_clock::time_point framesFrom;

    ~Client()
    {
        // Waits for an observer call in progress, which touches only the queue.
        subscription.reset();
        if (fd >= 0)
            ::close(fd);
    }

    void reply(const std::string& message)
    {
        // In raw mode replies mix with frames, so they keep to the frames' layout.
        if (state == State::Raw)
            appendRawModeMessage(out, message.data(), message.size());
        else
            out += message;
    }
};

bool parseListenAddress(const std::string& text, std::string& host, std::uint16_t& port, std::string& error)
{
    std::string hostPart = "127.0.0.1";
    std::string portPart = text;
    // The last colon separates the port, so "[::1]:29536" is cut after the bracket. An unbracketed
    // "::1:29536" leaves "::1" as host, whose colons get it refused below.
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
        // Reached by ":29536" and by "[]:29536", whose brackets have been removed by now.
        if (hostPart.empty())
        {
            error = "empty host in '" + text + "'";
            return false;
        }
    }
    // With at most five characters, all digits, std::stoul below can neither throw nor overflow;
    // 99999 is the largest value that gets there.
    if (portPart.empty() || portPart.size() > 5 || portPart.find_first_not_of("0123456789") != std::string::npos)
    {
        error = "bad port in '" + text + "' (expected [HOST:]PORT, PORT 0 to 65535)";
        return false;
    }
    const unsigned long value = std::stoul(portPart);
    // Catches what five digits still allow, 65536 to 99999, before the cast to 16 bits would wrap
    // it.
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

// Every failing path closes the socket it opened and leaves mListenFd, mPort and mThread as they
// were, so start() can be tried again. The members are set once nothing more can be refused.
bool SocketcandServer::start(std::string& error)
{
    if (mThread.joinable() || mListenFd >= 0)
    {
        error = "the server is already started";
        return false;
    }
    // inet_pton() takes numeric addresses only, so this one name is translated by hand; other
    // names are refused below.
    const std::string host = mOptions.host == "localhost" ? "127.0.0.1" : mOptions.host;
    sockaddr_storage bound{};
    socklen_t length = 0;
    bool loopback = false;
    // Two views of the same storage. Only the one that matches the parsed family is filled in, and
    // getsockname() later writes through to it.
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

    // Non-blocking because serve() accepts in a loop until nobody is left waiting; a blocking
    // accept would stall all clients there.
    const int fd = ::socket(bound.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    // Lets a restarted server bind its old port while connections of the previous one are still in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Back-to-back connects beyond a short backlog wait for a SYN retransmit (1 s and more).
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), length) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    {
        // The message is built before close(), which may change errno.
        error = "cannot listen on " + mOptions.host + ":" + std::to_string(mOptions.port) + ": " +
                std::strerror(errno);
        ::close(fd);
        return false;
    }
    // The event must be open before the thread starts, as its descriptor is the first thing the
    // thread polls.
    if (!mWake.open(error))
    {
        ::close(fd);
        return false;
    }
    mListenFd = fd;
    // getsockname() has replaced the requested port with the real one, so a request for port 0
    // yields the port the kernel chose.
    mPort = ntohs(bound.ss_family == AF_INET ? v4.sin_port : v6.sin6_port);
    // Cleared before the thread starts, otherwise a server started again after stop() would leave
    // its loop at once.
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
    // Each counter is read on its own, so the values need not belong to the same instant.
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
    return out;
}

// The body of the server thread. Each round builds the poll list, waits, accepts newcomers, then
// reads from, judges and writes to each client in turn. It ends when mStopping is set or poll()
// fails for a reason other than a signal.
void SocketcandServer::serve()
{
    using Clock = std::chrono::steady_clock;
    // A list never moves its elements. That matters because a Client closes its descriptor when
    // destroyed, so a copy would close it twice.
    std::list<Client> clients;
    Counters& counters = *mCounters;
    // The observers hold this plain pointer, so all subscriptions have to end while the server
    // object still exists; the end of this method sees to that.
    const WakeEvent* const wakeEvent = &mWake;
    const std::size_t capacity = mOptions.clientQueueFrames;
    const std::uint64_t dropLimit = mOptions.clientDropLimit;

    // Also used for well-formed commands that come at the wrong time. The client is told and stays
    // connected.
    const auto malformed = [&](Client& client, const std::string& why) {
        ++counters.malformedLines;
        client.reply("< error " + why + " >");
    };

    // Every message gets exactly one reply, except a "send" that the bus accepts, which gets none.
    const auto handle = [&](Client& client, const std::string& message) {
        std::vector<std::string> word;
        std::string why;
        if (!splitWords(message, word, why))
        {
            malformed(client, why);
            return;
        }
        // splitWords() refuses a message without words, so there is a first word here.
        const std::string& command = word[0];
        // The word count is part of the match: "echo now" or "rawmode 1" falls through to the
        // unknown command.
        if (command == "echo" && word.size() == 1)
        {
            client.reply("< echo >");
        }
        else if (command == "open" && word.size() == 1)
        {
            malformed(client, "open needs a channel (canN)");
        }
        else if (command == "open" && word.size() == 2)
        {
            int cuaId = 0;
            // This test has to come before the lookup, which overwrites client.bus; otherwise a
            // second "open" could swap the bus under a live subscription.
            if (client.state != Client::State::Greeted)
                malformed(client, "a channel is already open");
            else if (!parseChannel(word[1], cuaId))
                malformed(client, "bad channel name " + word[1]);
            else if (!(client.bus = mBusFor ? mBusFor(cuaId) : nullptr))
                malformed(client, "channel " + word[1] + " is not served");
            else
            {
                // A failed "open" does not get here, so the client is still Greeted and may ask
                // for another channel.
                client.state = Client::State::ChannelOpen;
                client.reply("< ok >");
            }
        }
        else if (command == "rawmode" && word.size() == 1)
        {
            if (client.state != Client::State::ChannelOpen)
            {
                malformed(client, client.state == Client::State::Raw ? "already in rawmode" : "no channel open");
                return;
            }
            // Replied before the state changes, so that this answer goes out bare, without the
            // blank and padding of raw mode.
            client.reply("< ok >");
            client.state = Client::State::Raw;
            client.framesFrom = Clock::now() + mOptions.firstFrameDelay;
            std::shared_ptr<ClientQueue> queue = client.queue;
            std::shared_ptr<Counters> shared = mCounters;
            // The observer runs in whichever thread sends on the bus. It only queues under a short
            // lock and never writes to the socket, so a slow client cannot hold up the bus.
            client.subscription = client.bus->subscribe([queue, shared, wakeEvent, capacity,
                                                         dropLimit](const Sensors::CanBusFrame& f) {
                const std::uint64_t micros = f.wallMicros;
                bool wakeServer = false;
                {
                    std::lock_guard<std::mutex> lock(queue->mutex);
                    // A full queue keeps its older frames and drops the new one. With a limit of
                    // 100, the hundredth drop marks the client too slow, and exchange() lets only
                    // that one wake the server.
                    if (queue->frames.size() >= capacity)
                    {
                        ++shared->droppedFrames;
                        if (++queue->dropped >= dropLimit && !queue->tooSlow.exchange(true))
                            wakeServer = true;
                    }
                    else
                    {
                        // Only the first frame into an empty queue wakes the server, since
                        // writeTo() takes everything queued. If the queue is left standing,
                        // pending output or the end of the first-frame delay brings the thread
                        // back.
                        wakeServer = queue->frames.empty();
                        queue->frames.push_back(QueuedFrame{micros, f.frame});
                    }
                }
                // Done after the lock is released, so the woken thread does not run straight into
                // the held mutex.
                if (wakeServer)
                    wakeEvent->wake();
            });
        }
        else if (command == "send")
        {
            _TGENERIC_CAN_FRAME frame;
            std::string why;
            // Sending needs raw mode because the frame goes out under the endpoint of the
            // subscription, which does not exist before.
            if (client.state != Client::State::Raw)
                malformed(client, "send needs rawmode");
            else if (!parseSend(word, frame, why))
                malformed(client, why);
            else if (client.bus->send(frame, client.subscription.endpoint()) != Sensors::CanSendResult::Sent)
            {
                ++counters.refusedFrames;
                client.reply("< error the bus refused the frame >");
            }
            else
                ++counters.framesFromClients;
        }
        else
        {
            malformed(client, "unknown command " + command);
        }
    };

    // Returns false only when the connection has failed. One call reads at most 16 times 4096
    // bytes, 64 KiB; poll() reports the rest again in the next round.
    const auto readFrom = [&](Client& client) -> bool {
        char buffer[4096];
        for (int round = 0; round < READS_PER_ROUND; ++round)
        {
            const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
            if (n == 0)
            {
                // A client in raw mode that has said all it will still gets its frames
                // until it closes; any other is closed once its replies are out.
                client.inputClosed = true;
                return true;
            }
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            // A client without TCP_NODELAY (python-can's) holds each message until the
            // previous one is acknowledged: a delayed acknowledgement would hold it 40 ms.
            const int on = 1;
            ::setsockopt(client.fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
            std::vector<std::string> messages;
            // Completed messages are handled in order and an unfinished one stays in client.in.
            // However many overlong ones a read holds, they draw a single error.
            const std::size_t overlong = takeMessages(client.in, buffer, static_cast<std::size_t>(n), messages);
            for (const std::string& message : messages)
                handle(client, message);
            if (overlong > 0)
                malformed(client, "message too long");
            // A short read means the socket was empty just now, which saves a recv() that would
            // only say so.
            if (static_cast<std::size_t>(n) < sizeof buffer)
                return true;
        }
        return true;
    };

    // Returns false only when the connection has failed. A full socket buffer is no failure: the
    // rest stays in out and makes the next round ask for POLLOUT.
    const auto writeTo = [&](Client& client) -> bool {
        if (client.state == Client::State::Raw && client.out.size() < OUTPUT_LOW_WATER &&
            Clock::now() >= client.framesFrom)
        {
            std::deque<QueuedFrame> frames;
            {
                std::lock_guard<std::mutex> lock(client.queue->mutex);
                // The swap keeps the lock short, since formatting happens outside it, and leaves
                // the queue empty so that the next frame wakes the server again.
                frames.swap(client.queue->frames);
            }
            for (const QueuedFrame& frame : frames)
                appendFrameMessage(client.out, frame);
            // Counts frames put into the output, which may still be waiting there to be sent.
            counters.framesToClients += frames.size();
        }
        while (!client.out.empty())
        {
            // Pieces below the loopback segment size, so that a piece arrives whole.
            const std::size_t piece = std::min(client.out.size(), SEND_PIECE);
            const ssize_t n = ::send(client.fd, client.out.data(), piece, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            // The kernel may take less than the piece; only what it took is removed.
            client.out.erase(0, static_cast<std::size_t>(n));
        }
        return true;
    };

    std::vector<pollfd> polled;
    // Out of descriptors, accept() fails while the listener stays readable: rest a while.
    Clock::time_point acceptAgain;
    while (!mStopping)
    {
        const auto now = Clock::now();
        const bool accepting = now >= acceptAgain;
        polled.clear();
        // The order is fixed: wake event, listener, then the clients in list order. The code after
        // poll() relies on these positions.
        polled.push_back(pollfd{mWake.fd(), POLLIN, 0});
        // During the rest after a failed accept no event is asked for; the waiting connection
        // would otherwise make every poll() return at once.
        polled.push_back(pollfd{mListenFd, static_cast<short>(accepting ? POLLIN : 0), 0});
        int timeoutMs = accepting ? -1 : 100;
        for (Client& client : clients)
        {
            // After end of input a socket stays readable for good and would make the loop spin.
            // POLLHUP and POLLERR are reported without being asked for.
            short events = client.inputClosed ? 0 : POLLIN;
            if (!client.out.empty())
                events |= POLLOUT;
            polled.push_back(pollfd{client.fd, events, 0});
            if (client.state == Client::State::Raw && now < client.framesFrom)
            {
                // The cast cuts off fractions, so one millisecond is added: 2.7 ms left becomes a
                // wait of 3, where 2 would wake too early.
                const auto wait =
                    std::chrono::duration_cast<std::chrono::milliseconds>(client.framesFrom - now).count() + 1;
                if (timeoutMs < 0 || wait < timeoutMs)
                    timeoutMs = static_cast<int>(wait);
            }
        }
        // After a signal the round simply goes on; the entries were built with revents 0, so none
        // of them looks ready.
        if (::poll(polled.data(), polled.size(), timeoutMs) < 0 && errno != EINTR)
            break;
        if (mStopping)
            break;

        // Drained before the queues are emptied. A frame queued later raises the event again, so
        // the next poll() returns for it.
        if (polled[0].revents & POLLIN)
            mWake.drain();
        if (polled[1].revents & POLLIN)
        {
            for (;;)
            {
                sockaddr_storage peer{};
                socklen_t peerLength = sizeof peer;
                const int fd =
                    ::accept4(mListenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                {
                    // The listed errors mean that nobody is waiting or that one attempt went
                    // wrong; any other is taken as lasting and starts the rest of 100 ms.
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                        acceptAgain = Clock::now() + std::chrono::milliseconds(100);
                    break;
                }
                // Frames are small, and Nagle's algorithm would hold them back until earlier ones
                // are acknowledged.
                const int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                clients.emplace_back();
                clients.back().fd = fd;
                clients.back().peer = peerName(peer);
                clients.back().out = "< hi >";
                ++counters.connections;
                ++counters.openClients;
            }
        }

        // Clients accepted just now have no entry in `polled`; they are only written to.
        std::size_t index = 2;
        for (auto it = clients.begin(); it != clients.end();)
        {
            Client& client = *it;
            bool alive = true;
            // List and poll entries advance together; index moves on before the client may be
            // erased, so the next client still meets its own entry.
            if (index < polled.size() && polled[index].fd == client.fd)
            {
                const short revents = polled[index].revents;
                ++index;
                if (client.inputClosed)
                    alive = !(revents & (POLLHUP | POLLERR));
                else if (revents & (POLLIN | POLLHUP | POLLERR))
                    alive = readFrom(client);
            }
            // Judged after reading, whose replies may have enlarged the output, and before
            // writing.
            if (alive && (client.queue->tooSlow || client.out.size() > OUTPUT_LIMIT))
            {
                ++counters.slowClientsClosed;
                // The observer may still be counting drops in another thread, hence the lock.
                std::uint64_t dropped;
                {
                    std::lock_guard<std::mutex> lock(client.queue->mutex);
                    dropped = client.queue->dropped;
                }
                ZyLog::Streamer(3, __LINE__, __FILE__, "SocketcandServer")
                    << "socketcand: closed the client " << client.peer << ", which did not read: " << dropped
                    << " frames dropped, " << client.out.size() << " bytes unsent";
                alive = false;
            }
            // Called whatever poll() said about the client, because new frames are announced by
            // the wake event and not by the client's own descriptor.
            if (alive)
                alive = writeTo(client);
            if (alive && client.inputClosed && client.state != Client::State::Raw && client.out.empty())
                alive = false;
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
    }
    // Taken off before clear(), as the size is gone afterwards. Clearing unsubscribes the
    // observers while the wake event they point to still exists.
    counters.openClients -= clients.size();
    clients.clear();
}

} // namespace SocketCand
