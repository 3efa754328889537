#pragma once

#include "socketcand/ServerSession.h"

#include "zysensors/CanBus.h"

#include "wake_event/WakeEvent.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace SocketCand {

struct ServerOptions
{
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;               // 0: a free port, see port()
    bool allowNonLoopback = false;        // a non-loopback host is refused unless set
    std::size_t clientQueueFrames = 4096; // frames waiting for one client before its frames are dropped
    // Clients served at once; one more gets "< error too many clients >" and is closed.
    std::size_t maxClients = 64;
    // TCP keep-alive and user timeout of each client's socket: a client that vanishes
    // without a reset (a cable pulled, a machine off) frees its slot within about this long.
    std::chrono::milliseconds clientDeadLink{30000};
    // The rules of each client's conversation.
    ServerSessionOptions session;

    // For tests, stand-ins for what cannot be made to fail here; empty: the real ones.
    std::function<int(pollfd* fds, nfds_t count, int timeoutMs)> poll;
    std::function<std::thread(std::function<void()> run)> startThread; // a bus sender's thread
};

struct ServerCounters
{
    std::uint64_t connections = 0, framesToClients = 0, framesFromClients = 0, droppedFrames = 0,
                  slowClientsClosed = 0, malformedLines = 0;
    std::uint64_t refusedFrames = 0; // client frames that the bus did not take
    std::uint64_t openClients = 0;   // clients connected now
    std::uint64_t refusedClients = 0;   // connections beyond maxClients, closed at once
    std::uint64_t rawModeTimeouts = 0;  // clients closed for not reaching raw mode in time
    std::uint64_t acceptFailures = 0;   // accept() calls that failed for want of descriptors or memory
    std::uint64_t idleClientsClosed = 0; // idle raw-mode clients closed to make room for a new one
    std::uint64_t loopRestarts = 0;     // poll() failures after which the loop started again without clients
};

// Serves in-process CAN buses over the socketcand protocol, raw mode, on TCP.
//
// One thread accepts, reads and writes every client; the rules of each client's
// conversation are a ServerSession, which that thread feeds with bytes and the
// time. A bus observer never blocks: it only puts the frame into its client's
// bounded queue and wakes that thread. Frames that clients send go on each bus
// from a thread of that bus, one client's frame after another's, so that no
// client waits on CanBus::send() in the thread that serves the others. A client
// subscribes to its bus only once it is in raw mode, so a bus without clients
// costs nothing per frame.
class SocketcandServer
{
public:
    // The bus of adapter N (channel "canN"), or null when none is served: the client gets "< error ... >".
    using BusLookup = std::function<std::shared_ptr<Sensors::CanBus>(int cuaId)>;

    SocketcandServer(BusLookup busFor, ServerOptions options);
    ~SocketcandServer(); // stop()
    SocketcandServer(const SocketcandServer&) = delete;
    SocketcandServer& operator=(const SocketcandServer&) = delete;

    bool start(std::string& error); // binds, listens, starts serving; false with a one-line reason
    std::uint16_t port() const;     // the bound port
    void stop();                    // closes every client; idempotent
    ServerCounters counters() const;

private:
    struct Counters; // held by the bus observers too, which may run while a client closes
    struct Client;
    class BusSender;
    class Loop;

    void serve();

    BusLookup mBusFor;
    ServerOptions mOptions;
    int mListenFd = -1;
    WakeEvent mWake;
    std::atomic<std::uint16_t> mPort{0};
    std::atomic<bool> mStopping{false};
    std::thread mThread;
    std::shared_ptr<Counters> mCounters;
};

} // namespace SocketCand
