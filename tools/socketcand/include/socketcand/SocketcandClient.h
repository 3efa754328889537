#pragma once

#include "zysensors/CanBus.h"

#include "wake_event/WakeEvent.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace SocketCand {

struct ClientOptions
{
    std::string host;    // a name or an address; an IPv6 address without brackets
    std::uint16_t port = 0;
    std::string channel; // "canX" on the server
    std::chrono::milliseconds connectTimeout{5000}; // connect and handshake, each attempt
    std::chrono::milliseconds firstRetry{500};       // the back-off after a loss, doubled up to maxRetry
    std::chrono::milliseconds maxRetry{10000};
    std::size_t sendQueueFrames = 256; // bus frames waiting for the socket before they are dropped
};

struct ClientCounters
{
    std::uint64_t framesToServer = 0;
    std::uint64_t framesFromServer = 0;
    std::uint64_t sendQueueDropped = 0;  // bus frames the socket could not take in time, or lost with the link
    std::uint64_t refusedByBus = 0;      // server frames that the bus did not take
    std::uint64_t errorReplies = 0;      // "< error ... >" from the server
    std::uint64_t malformedMessages = 0;
    std::uint64_t losses = 0;
    std::uint64_t reconnects = 0;
};

// "socketcand://HOST:PORT/canX" -> host, port and channel; false with a one-line reason.
bool parseBusUrl(const std::string& text, ClientOptions& options, std::string& error);

// Bridges an in-process bus onto a channel of a remote socketcand server. It is one
// endpoint of the bus: what the other endpoints send goes to the server, and what
// the server sends is put on the bus as this endpoint's frames, so the nodes cannot
// tell a remote device from a local one.
//
// While the link is down the bus is offline (every frame refused and counted) and
// the bridge reconnects with a doubling back-off. One thread does all socket work;
// the bus observer only fills a bounded queue, so no sender ever waits on the network.
class SocketcandClient
{
public:
    SocketcandClient(std::shared_ptr<Sensors::CanBus> bus, ClientOptions options);
    ~SocketcandClient(); // stop()
    SocketcandClient(const SocketcandClient&) = delete;
    SocketcandClient& operator=(const SocketcandClient&) = delete;

    // Connects and enters raw mode before it returns; false with a one-line reason
    // naming the host, the port and the cause. Then serves in its own thread.
    bool start(std::string& error);
    void stop(); // idempotent; leaves the bus offline
    bool isConnected() const { return mConnected; }
    // "socketcand://HOST:PORT/canX"
    std::string describe() const;
    // False when the host resolved to an address other than loopback.
    bool isLoopback() const { return mLoopback; }
    ClientCounters counters() const;
    const std::shared_ptr<Sensors::CanBus>& bus() const { return mBus; }

private:
    struct Link;
    bool connectOnce(Link& link, std::string& error);
    void serve(std::unique_ptr<Link> link);
    bool handle(Link& link, const std::string& message, std::string& error);
    bool waitForStop(std::chrono::milliseconds period);

    std::shared_ptr<Sensors::CanBus> mBus;
    ClientOptions mOptions;
    Sensors::CanSubscription mSubscription;
    WakeEvent mWake;
    std::atomic<bool> mStopping{false};
    std::atomic<bool> mConnected{false};
    std::atomic<bool> mLoopback{true};
    std::thread mThread;

    mutable std::mutex mMutex; // the send queue and the counters
    std::deque<_TGENERIC_CAN_FRAME> mSendQueue;
    ClientCounters mCounters;
};

} // namespace SocketCand
