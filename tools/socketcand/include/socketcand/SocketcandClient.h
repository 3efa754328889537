#pragma once

#include "socketcand/ClientSession.h"

#include "zysensors/CanBus.h"

#include <poll.h>
#include <sys/socket.h>

#include "plumbing/BoundedInbox.h"
#include "wake_event/WakeEvent.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SocketCand {

struct ResolvedAddress
{
    sockaddr_storage address{};
    socklen_t length = 0;
};

// Turns a host into addresses to connect to; false with a one-line reason.
using Resolver = std::function<bool(const std::string& host, std::uint16_t port,
                                    std::vector<ResolvedAddress>& addresses, std::string& error)>;
// Starts a connect on a non-blocking socket: 0 when it completed at once, else errno (EINPROGRESS: under way).
using Connector = std::function<int(int fd, const sockaddr* address, socklen_t length)>;

struct ClientOptions
{
    std::string host;    // a name or an address; an IPv6 address without brackets
    std::uint16_t port = 0;
    // The channel and the rules of the link; its connectTimeout covers the name lookup too.
    ClientSessionOptions session;
    std::size_t sendQueueFrames = 256; // bus frames waiting for the socket before they are dropped
    // Empty: getaddrinfo. A lookup of a name runs on a thread of its own that
    // nobody waits for, so a lookup that hangs delays neither a stop nor the
    // attempt's time limit. That thread may outlive the client: a resolver given
    // here must not use anything that ends with the client. One lookup at most is
    // under way: while it hangs, later attempts wait for its answer.
    Resolver resolve;
    // Empty: connect().
    Connector connect;
};

// The link's own counters, and those of the bus side of the bridge.
struct ClientCounters : ClientSessionCounters
{
    std::uint64_t framesFromServer = 0;
    std::uint64_t sendQueueDropped = 0;  // bus frames the socket could not take in time
    std::uint64_t refusedByBus = 0;      // server frames that the bus did not take
};

// "socketcand://HOST:PORT/canX" -> host, port and channel; false with a one-line reason.
bool parseBusUrl(const std::string& text, ClientOptions& options, std::string& error);

// Bridges an in-process bus onto a channel of a remote socketcand server. It is one
// endpoint of the bus: what the other endpoints send goes to the server, and what
// the server sends is put on the bus as this endpoint's frames, so the nodes cannot
// tell a remote device from a local one.
//
// While the link is down the bus is offline (every frame refused and counted) and
// the bridge reconnects with a doubling back-off. The rules of the link are a
// ClientSession; one thread does all socket work and feeds it bytes and the time.
// The bus observer only fills a bounded queue, so no sender ever waits on the network.
class SocketcandClient
{
public:
    SocketcandClient(std::shared_ptr<Sensors::CanBus> bus, ClientOptions options);
    ~SocketcandClient(); // stop()
    SocketcandClient(const SocketcandClient&) = delete;
    SocketcandClient& operator=(const SocketcandClient&) = delete;

    // Connects and enters raw mode before it returns, within connectTimeout; false
    // with a one-line reason naming the host, the port and the cause (at most 80
    // printable characters of what the peer said). Then serves in its own thread.
    // A stop() from another thread ends a start under way.
    bool start(std::string& error);
    // Within a second whatever a lookup or connect does; idempotent; leaves the bus offline.
    void stop();
    bool isConnected() const { return mConnected; }
    // A link that waits for its next attempt makes it at once; any thread.
    void retryNow();
    // When the next attempt is due while the link waits for it; max() otherwise.
    SessionTime nextAttempt() const;
    // "socketcand://HOST:PORT/canX"
    std::string describe() const;
    // False when the host resolved to an address other than loopback.
    bool isLoopback() const { return mLoopback; }
    ClientCounters counters() const;
    // "socketcand://HOST:PORT/canX: 12 frames sent, 3 received, 0 lost, 1 losses, ..." for the end of a run.
    std::string summary() const;
    const std::shared_ptr<Sensors::CanBus>& bus() const { return mBus; }

private:
    struct Link;
    struct Lookup;
    void serve(std::unique_ptr<Link> link);
    // One turn of the loop: deadlines, connect, poll, read, write.
    void round(Link& link);
    // Polls the wake-up, the lookup and the socket until the session's next deadline; false on a stop.
    bool wait(Link& link, pollfd (&p)[3], SessionTime now);
    void lookupDone(Link& link, SessionTime now);
    void connectDone(Link& link, SessionTime now);
    void readAvailable(Link& link, SessionTime now);
    void writePending(Link& link, SessionTime now);
    void publishCounters();
    void beginAttempt(Link& link, SessionTime now);
    void connectNext(Link& link, SessionTime now);
    void apply(const std::vector<ClientEvent>& events);
    // A lost link is reset, so nothing counted lost is delivered after it.
    enum class Closing
    {
        Graceful,
        Reset
    };
    void closeLink(Link& link, Closing how);
    void linkUp(Link& link, SessionTime now);

    std::shared_ptr<Sensors::CanBus> mBus;
    ClientOptions mOptions;
    Sensors::CanSubscription mSubscription;
    WakeEvent mWake;
    // Bus frames for the server; open while the link is online.
    Plumbing::BoundedInbox<_TGENERIC_CAN_FRAME> mSendQueue{mOptions.sendQueueFrames, mWake, false};
    std::atomic<bool> mStopping{false};
    std::atomic<bool> mConnected{false};
    std::atomic<bool> mLoopback{true};
    std::atomic<bool> mRetryNow{false};
    std::thread mThread;
    std::string mWakeError;
    std::mutex mLifecycle; // held by start() throughout, and by stop() once the start has seen the stop
    // The name lookup under way, also after its attempt ended: the next attempt takes it over.
    std::shared_ptr<Lookup> mLookup;

    std::unique_ptr<ClientSession> mSession; // used by the thread that runs the loop
    std::vector<ClientEvent> mEvents;

    mutable std::mutex mMutex; // the counters
    ClientCounters mCounters;
    SessionTime mNextAttempt = SessionTime::max();
};

} // namespace SocketCand
