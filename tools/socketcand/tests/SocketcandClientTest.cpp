/*
 * Checks the socketcand client end to end over loopback TCP, against two kinds of peer: the
 * project's own server with a device bus behind it, and a scripted socket that writes exact bytes
 * at chosen moments. Frames sent on a node bus pass through the client to the peer, and the peer's
 * frames come out on that bus; the tests watch both ends through observers, bus records, client
 * counters and captured log records. start() blocks until the handshake succeeds or fails, so a
 * scripted peer needs a thread of its own while it runs. After that the client works in the
 * background, and the tests poll for its state changes. Short retry waits and timeouts keep the
 * runs quick, while upper limits are generous enough for a slow machine.
 */
#include "plumbing_testing/PollUntil.h"
#include "plumbing_testing/SocketOption.h"
#include "socketcand/SocketcandClient.h"
#include "socketcand/SocketcandServer.h"

#include "zylog/Streamer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace SocketCand;
using Sensors::CanBus;
using Sensors::CanSendResult;
using Sensors::makeCanFrame;

// Far beyond a normal wait, so that a busy machine does not fail the test.
constexpr auto kPatience = 20s;

// Client and servers change state on their own threads, so a test polls a condition here instead
// of reading it once. A condition that reads data filled by an observer has to take that
// observer's mutex itself.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kPatience)
{
    return PlumbingTesting::pollUntil(condition, timeout);
}

// Reads the bus's own record, in its order, so a test can compare exactly which frames got through
// without subscribing an observer.
std::vector<std::uint32_t> identifiersOn(const CanBus& bus)
{
    std::vector<std::uint32_t> ids;
    for (const auto& f : bus.getRecord())
        ids.push_back(f.frame.identifier);
    return ids;
}

// A port on loopback that nobody listens on (bound and closed again).
std::uint16_t closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The braces leave the port at zero, which makes bind() pick a free one; getsockname() then
    // writes the chosen port back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The socket structure holds the port in network byte order, while the options and the
    // expected error texts use host order.
    return ntohs(address.sin_port);
}

// Waits of 20 ms growing to 200 ms keep the reconnect tests short. A test changes whatever else it
// needs on the returned copy before it builds the client from it.
ClientOptions optionsFor(std::uint16_t port, const std::string& channel = "can1")
{
    ClientOptions options;
    options.host = "127.0.0.1";
    options.port = port;
    options.session.channel = channel;
    options.session.firstRetry = 20ms;
    options.session.maxRetry = 200ms;
    return options;
}

// A socketcand server that speaks from a script, as other implementations may:
// one connection, written and read by the test.
class ScriptedServer
{
public:
    // The socket listens as soon as the object exists, so the port can go into the client's
    // options and the kernel completes a client's connect even before accept() is called.
    ScriptedServer()
    {
        mListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(mListen, 4);
        socklen_t length = sizeof address;
        ::getsockname(mListen, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
    }
    ~ScriptedServer()
    {
        if (mFd >= 0)
            ::close(mFd);
        ::close(mListen);
    }
    std::uint16_t port() const { return mPort; }
    int fd() const { return mFd; }
    // Waits at most kPatience for a client, so one that never connects gives false instead of
    // hanging the test. It also serves reconnects: each success replaces the connection held
    // before.
    bool accept()
    {
        pollfd p{mListen, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) != 1)
            return false;
        // After a dead link the test still holds the old connection when the client comes back, so
        // that descriptor is closed before the new one takes its place.
        if (mFd >= 0)
            ::close(mFd);
        mFd = ::accept(mListen, nullptr, nullptr);
        return mFd >= 0;
    }
    void closeConnection()
    {
        if (mFd >= 0)
            ::close(mFd);
        // Without the reset to -1, the next accept() or the destructor would close the same number
        // again, which by then may belong to another socket.
        mFd = -1;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // ends the test process. A failed or short send is recorded as a test failure but leaves only
    // this function; the caller goes on.
    void write(const std::string& text) { ASSERT_EQ(::send(mFd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }
    // Everything up to and with the next '>'.
    std::string readMessage()
    {
        // Reads a single byte at a time so that nothing after the '>' is taken and the next call
        // starts at the next message. On a timeout, a close or an error it returns what it has so
        // far, which then fails the caller's comparison. The patience applies to each byte, not to
        // the whole message.
        std::string message;
        char c = 0;
        pollfd p{mFd, POLLIN, 0};
        while (c != '>' && ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) == 1 &&
               ::recv(mFd, &c, 1, 0) == 1)
            message += c;
        return message;
    }
    // Writes the server's side of the handshake, each message as the test wants it cut.
    void handshake(const std::string& afterRawmode = "< ok >")
    {
        // A failed accept leaves the handshake here, before anything is written. The expected
        // "can1" below is the default channel of optionsFor(). An empty afterRawmode sends nothing
        // and still passes the length check in write(), so a test can hold the last "< ok >" back
        // and send it later.
        ASSERT_TRUE(accept());
        write("< hi >");
        EXPECT_EQ(readMessage(), "< open can1 >");
        write("< ok >");
        EXPECT_EQ(readMessage(), "< rawmode >");
        write(afterRawmode);
    }

private:
    // Here and in mFd, -1 stands for no socket, because 0 is a valid descriptor.
    int mListen = -1;
    int mFd = -1;
    std::uint16_t mPort = 0;
};

// Starts the client against the scripted server, whose answer to rawmode is `afterRawmode`.
bool startAgainst(ScriptedServer& scripted, SocketcandClient& client, const std::string& afterRawmode,
                  std::string& error)
{
    // start() waits for answers that only this handshake gives, so the two must run at the same
    // time. The join below comes before the return, so the test may then use the accepted
    // connection from its own thread.
    std::thread serverSide([&] { scripted.handshake(afterRawmode); });
    const bool started = client.start(error);
    serverSide.join();
    return started;
}

// The device side (our own server on its buses) and the node side (a bus bridged to it).
class SocketcandClientTest : public testing::Test
{
protected:
    // Port 0 leaves the choice to the system; the tests ask server->port() for the result.
    void SetUp() override { ASSERT_TRUE(startServer(0)); }
    // Tests also call this with the old port after server.reset(), so that a client which keeps
    // trying the same address finds a new server there.
    bool startServer(std::uint16_t port)
    {
        ServerOptions options;
        options.port = port;
        options.session.firstFrameDelay = 0ms;
        // Only number 1 has a bus; the null for any other number is what makes the server refuse
        // "can7".
        server = std::make_unique<SocketcandServer>([this](int cua) { return cua == 1 ? deviceBus : nullptr; }, options);
        std::string error;
        return server->start(error);
    }

    // Two separate buses: a frame gets from one to the other only through the client and the
    // server. Tests restart the server, but this bus stays, so its record covers the time before
    // and after.
    std::shared_ptr<CanBus> deviceBus = CanBus::create(1);
    std::shared_ptr<CanBus> nodeBus = CanBus::create(1);
    // Declared after the buses, so it is destroyed first, while the lookup it was given can still
    // read deviceBus.
    std::unique_ptr<SocketcandServer> server;
};

} // namespace

TEST(BusUrl, ParsesHostPortAndChannelOrRefusesWithAReason)
{
    // In the refused rows the host, port and channel are only fillers that are not compared. The
    // accepted rows touch the limits: ports 1 and 65535 pass, 0 and 65536 do not, and "[::1]" is
    // stored as "::1", without its brackets.
    const struct
    {
        const char* text;
        bool ok;
        const char* host;
        std::uint16_t port;
        const char* channel;
    } cases[] = {
        {"socketcand://127.0.0.1:29536/can1", true, "127.0.0.1", 29536, "can1"},
        {"socketcand://bench.local:1/can0", true, "bench.local", 1, "can0"},
        {"socketcand://[::1]:65535/can12", true, "::1", 65535, "can12"},
        {"socketcand://127.0.0.1/can1", false, "", 0, ""},        // no port
        {"socketcand://127.0.0.1:0/can1", false, "", 0, ""},
        {"socketcand://127.0.0.1:65536/can1", false, "", 0, ""},
        {"socketcand://127.0.0.1:29536", false, "", 0, ""},       // no channel
        {"socketcand://127.0.0.1:29536/vcan0", true, "127.0.0.1", 29536, "vcan0"},
        {"socketcand://127.0.0.1:29536/", false, "", 0, ""},
        {"socketcand://127.0.0.1:29536/can>1", false, "", 0, ""},
        {"socketcand://127.0.0.1:29536/can0/x", false, "", 0, ""},
        {"socketcand://127.0.0.1:29536/abcdefghijklmnop", false, "", 0, ""}, // above the kernel's 15 characters
        {"tcp://127.0.0.1:29536/can1", false, "", 0, ""},
        {"socketcand://::1:29536/can1", false, "", 0, ""},        // IPv6 without brackets
    };
    for (const auto& c : cases)
    {
        // Fresh options for each row, so a value left by an earlier row cannot make a later one
        // pass. A refusal must quote the whole URL in its reason.
        ClientOptions options;
        std::string error;
        EXPECT_EQ(parseBusUrl(c.text, options, error), c.ok) << c.text;
        if (c.ok)
        {
            EXPECT_EQ(options.host, c.host) << c.text;
            EXPECT_EQ(options.port, c.port) << c.text;
            EXPECT_EQ(options.session.channel, c.channel) << c.text;
        }
        else
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
}

TEST(ClientStart, ACouldNotConnectNamesHostPortAndCause)
{
    // The port is bound once and released, so the connect is refused by the kernel rather than
    // left to time out.
    const std::uint16_t port = closedPort();
    auto bus = CanBus::create(1);
    SocketcandClient client(bus, optionsFor(port));
    std::string error;
    EXPECT_FALSE(client.start(error));
    EXPECT_EQ(error, "cannot connect to socketcand://127.0.0.1:" + std::to_string(port) + "/can1: Connection refused");
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_FALSE(client.isConnected());
}

TEST_F(SocketcandClientTest, AChannelTheServerDoesNotServeEndsTheStartWithItsAnswer)
{
    // The fixture's server knows only number 1. Its refusal travels back during the handshake, and
    // start() has to pass on the server's own words inside its error.
    SocketcandClient client(nodeBus, optionsFor(server->port(), "can7"));
    std::string error;
    EXPECT_FALSE(client.start(error));
    EXPECT_NE(error.find("the server answered \"channel can7 is not served\""), std::string::npos) << error;
}

TEST_F(SocketcandClientTest, FramesCrossBothWaysAndComeBackAsThePeersOwn)
{
    // The nodes' bus sends to the server; what the devices send reaches the nodes' observers as the bridge's frames.
    SocketcandClient client(nodeBus, optionsFor(server->port()));
    std::string error;
    ASSERT_TRUE(client.start(error)) << error;
    EXPECT_TRUE(client.isConnected());
    EXPECT_TRUE(client.isLoopback());
    EXPECT_EQ(client.describe(), "socketcand://127.0.0.1:" + std::to_string(server->port()) + "/can1");

    std::mutex mutex;
    std::vector<Sensors::CanBusFrame> atNodes, atDevices;
    // The observers run outside the test's thread, so both vectors are guarded by the one mutex.
    // The subscriptions are declared after the mutex and the vectors, which means they end before
    // what they capture goes away.
    auto node = nodeBus->subscribe([&](const Sensors::CanBusFrame& f) {
        std::lock_guard<std::mutex> lock(mutex);
        atNodes.push_back(f);
    });
    auto device = deviceBus->subscribe([&](const Sensors::CanBusFrame& f) {
        std::lock_guard<std::mutex> lock(mutex);
        atDevices.push_back(f);
    });
    // The frame carries the device's own endpoint as sender, and that keeps it from its own
    // observer: atDevices must later hold just the two frames that came from the nodes.
    ASSERT_EQ(deviceBus->send(makeCanFrame(0x700, false, {0x05}), device.endpoint()), CanSendResult::Sent);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !atNodes.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(atNodes.size(), 1u);
        EXPECT_EQ(atNodes[0].frame.identifier, 0x700u);
        EXPECT_EQ(atNodes[0].frame.dataLength, 1u);
        EXPECT_EQ(atNodes[0].frame.data[0], 0x05);
        // The sender must be the bridge's own endpoint, neither the node's nor the host's, so that
        // nodes can tell a frame from outside from one of theirs.
        EXPECT_NE(atNodes[0].sender, node.endpoint());
        EXPECT_NE(atNodes[0].sender, Sensors::kCanEndpointHost);
    }

    ASSERT_EQ(nodeBus->send(makeCanFrame(0x601, false, {0x40, 0x00, 0x10}), node.endpoint()), CanSendResult::Sent);
    // A 29-bit identifier and a remote request, to show that both flags survive the text protocol
    // along with the identifier.
    ASSERT_EQ(nodeBus->send(makeCanFrame(0x18FF0102, true, {0, 0}, true), node.endpoint()), CanSendResult::Sent);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return atDevices.size() >= 2;
    }));
    // Held to the end of the test. The poll for framesToServer below works under this lock because
    // its condition reads only the client's counters; taking the mutex there again would deadlock.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(atDevices.size(), 2u);
    EXPECT_EQ(atDevices[0].frame.identifier, 0x601u);
    EXPECT_EQ(atDevices[0].frame.dataLength, 3u);
    EXPECT_EQ(atDevices[0].frame.data[2], 0x10);
    EXPECT_EQ(atDevices[1].frame.identifier, 0x18FF0102u);
    EXPECT_EQ(atDevices[1].frame.extendedId, 1);
    EXPECT_EQ(atDevices[1].frame.remoteRequest, 1);
    // Our own frame does not come back to the nodes as an echo.
    EXPECT_EQ(atNodes.size(), 1u);
    // Counted once the server's side acknowledged them.
    EXPECT_TRUE(eventually([&] { return client.counters().framesToServer == 2u; }));
    EXPECT_EQ(client.counters().framesFromServer, 1u);
    EXPECT_EQ(client.counters().framesLost, 0u);
}

TEST_F(SocketcandClientTest, ALostServerIsOneRecordTheBusRefusesMeanwhileAndANewServerIsTakenUp)
{
    // Created before the client, so it catches whatever the client logs from its start on.
    ZyLog::ScopedCapture capture;
    SocketcandClient client(nodeBus, optionsFor(server->port()));
    std::string error;
    ASSERT_TRUE(client.start(error)) << error;
    // Kept now, because server is null after the reset and both the expected record and the new
    // server need this port.
    const std::uint16_t port = server->port();

    server.reset();
    // Waits for both signs of the loss, since the sends below rely on the bus being offline and
    // not just on the client's own flag.
    ASSERT_TRUE(eventually([&] { return !client.isConnected() && nodeBus->isOffline(); }));
    const auto refusedBefore = nodeBus->getCounters().refused;
    // An offline bus refuses a frame openly with QueueFull and counts it, instead of storing it
    // for the next connection.
    EXPECT_EQ(nodeBus->send(makeCanFrame(0x601, false, {1})), CanSendResult::QueueFull);
    EXPECT_EQ(nodeBus->send(makeCanFrame(0x601, false, {2})), CanSendResult::QueueFull);
    EXPECT_EQ(nodeBus->getCounters().refused, refusedBefore + 2);
    // Several failed attempts, still one record of the loss.
    ASSERT_TRUE(eventually([&] { return client.counters().losses == 1; }));
    const auto lostAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    // Waits of 20, 40, 80, 160 and then 200 ms: about seven attempts in a second,
    // fifty without the doubling. A busy machine makes fewer, never more.
    const auto attempts = client.counters().failedAttempts;
    // The clock is read after the attempts, so a pause between the two lines can only raise the
    // limit, never make it too tight.
    const auto waited = std::chrono::steady_clock::now() - lostAt;
    EXPECT_GE(attempts, 3u);
    // The waits of 20, 40, 80 and 160 ms add up to the 300 ms and account for the 4; after them
    // each 200 ms allows one attempt more. One second gives (1000 - 300) / 200 = 3 in whole
    // numbers, so at most 1 + 3 + 4 = 8 attempts.
    EXPECT_LE(attempts, 1u + static_cast<std::uint64_t>((waited - 300ms) / 200ms) + 4u) << "the back-off doubles";
    const auto lost = capture.recordsOf("SocketcandClient", 3);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].text, "socketcand: lost socketcand://127.0.0.1:" + std::to_string(port) +
                                "/can1: the server closed the connection; reconnecting");

    ASSERT_TRUE(startServer(port));
    ASSERT_TRUE(eventually([&] { return client.isConnected(); }));
    EXPECT_FALSE(nodeBus->isOffline());
    EXPECT_EQ(capture.recordsOf("SocketcandClient", 2).size(), 1u);
    EXPECT_EQ(client.counters().reconnects, 1u);
    ASSERT_TRUE(eventually([&] { return server->counters().openClients == 1; }));
    ASSERT_EQ(nodeBus->send(makeCanFrame(0x602, false, {3})), CanSendResult::Sent);
    ASSERT_TRUE(eventually([&] {
        // The device bus outlives both servers, so its record spans the whole test. A single
        // entry, 0x602, therefore shows that neither 0x601 frame was kept back and delivered after
        // the reconnect.
        const auto ids = identifiersOn(*deviceBus);
        return !ids.empty() && ids.back() == 0x602u;
    }));
    // The refused frames never reached the devices.
    EXPECT_EQ(identifiersOn(*deviceBus), std::vector<std::uint32_t>{0x602u});
}

// How long a call takes.
template <typename Call>
std::chrono::milliseconds timed(Call call)
{
    // The steady clock does not jump when the wall clock is set. The cast rounds down, so 1.9 ms
    // counts as 1 ms.
    const auto begin = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
}

TEST_F(SocketcandClientTest, StopEndsAConnectedClientAtOnceAndLeavesTheBusOffline)
{
    SocketcandClient client(nodeBus, optionsFor(server->port()));
    std::string error;
    ASSERT_TRUE(client.start(error)) << error;
    ASSERT_FALSE(nodeBus->isOffline());
    EXPECT_LT(timed([&] { client.stop(); }), 1s);
    EXPECT_TRUE(nodeBus->isOffline());
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(nodeBus->send(makeCanFrame(0x601, false, {1})), CanSendResult::QueueFull);
    // A second stop() must be accepted and change nothing: the bus stays offline.
    client.stop();
    EXPECT_TRUE(nodeBus->isOffline());
}

TEST_F(SocketcandClientTest, StopEndsAClientWaitingToReconnectAtOnce)
{
    // The back-off wait is ten seconds; stop() does not sit it out.
    ClientOptions options = optionsFor(server->port());
    options.session.firstRetry = 10s;
    SocketcandClient client(nodeBus, options);
    std::string error;
    ASSERT_TRUE(client.start(error)) << error;
    server.reset();
    // The client must have noticed the loss before stop() is timed; otherwise this would only
    // repeat the case of a connected client.
    ASSERT_TRUE(eventually([&] { return !client.isConnected(); }));
    EXPECT_LT(timed([&] { client.stop(); }), 1s);
    EXPECT_TRUE(nodeBus->isOffline());
}

TEST_F(SocketcandClientTest, RetryNowCutsTheBackOffWaitShort)
{
    // The wait after the loss is a minute: only retryNow() can bring the link back within the test.
    ClientOptions options = optionsFor(server->port());
    options.session.firstRetry = 60s;
    options.session.maxRetry = 60s;
    SocketcandClient client(nodeBus, options);
    std::string error;
    ASSERT_TRUE(client.start(error)) << error;
    // SessionTime::max() stands for no attempt planned; the wait further down relies on it to see
    // that a retry has been scheduled.
    EXPECT_EQ(client.nextAttempt(), SessionTime::max()) << "no attempt is due while the link holds";
    const std::uint16_t port = server->port();
    server.reset();
    const auto lostBy = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return client.nextAttempt() != SessionTime::max(); }));
    // The client may notice the loss shortly before lostBy is taken, so the lower limit allows 10
    // s less than the full minute. The upper limit holds because the minute already began before
    // this line.
    EXPECT_GT(client.nextAttempt(), lostBy + 50s);
    EXPECT_LE(client.nextAttempt(), std::chrono::steady_clock::now() + 60s);

    // The new server must listen before retryNow(): an attempt that failed here would be followed
    // by another wait of a minute.
    ASSERT_TRUE(startServer(port));
    client.retryNow();
    // The limit of 10 s is far below the planned 60 s, so the timer alone cannot satisfy this
    // check.
    ASSERT_TRUE(eventually([&] { return client.isConnected(); }, 10s));
    EXPECT_EQ(client.counters().reconnects, 1u);
    EXPECT_EQ(client.nextAttempt(), SessionTime::max());
}

namespace {

// A resolver whose first lookup gives loopback at `port` and whose later ones hang until `released`.
Resolver answersOnceThenHangs(std::uint16_t port, std::shared_ptr<std::atomic<int>> lookups,
                              std::shared_future<void> released)
{
    // The lookup can still be running after the client and the test's inner block have ended, so
    // the lambda owns its counter and future by value; references could dangle.
    return [lookups, released, port](const std::string&, std::uint16_t, std::vector<ResolvedAddress>& out,
                                     std::string&) {
        // The count goes up before the wait, so a test can see that a lookup has begun while it
        // still hangs. The first call makes it 1 and passes; the second makes it 2 and waits, at
        // most 60 s, so that the thread ends even if nobody releases it.
        if (++*lookups > 1)
            released.wait_for(60s);
        ResolvedAddress address;
        // The IPv4 address is built in place inside the general address storage, and the length
        // set below tells the connect how much of it counts.
        auto& v4 = reinterpret_cast<sockaddr_in&>(address.address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.length = sizeof v4;
        out.push_back(address);
        return true;
    };
}

} // namespace

TEST_F(SocketcandClientTest, StopEndsAClientWhoseNameLookupHangs)
{
    // The first lookup answers; the next one, after the server went away, never does.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto lookups = std::make_shared<std::atomic<int>>(0);
    ClientOptions options = optionsFor(server->port());
    // The name is not used by this resolver, and the ending .invalid is reserved, so real DNS
    // would have no address for it either.
    options.host = "bench.invalid";
    options.resolve = answersOnceThenHangs(server->port(), lookups, released);
    {
        // The client lives in this inner block, so its destructor too runs while the lookup still
        // hangs, before the release below.
        SocketcandClient client(nodeBus, options);
        std::string error;
        ASSERT_TRUE(client.start(error)) << error;
        server.reset();
        // A count of 2 shows that the reconnect attempt is inside the hanging lookup, which is the
        // moment stop() has to cope with.
        ASSERT_TRUE(eventually([&] { return lookups->load() >= 2; }));
        EXPECT_LT(timed([&] { client.stop(); }), 1s);
        EXPECT_TRUE(nodeBus->isOffline());
    }
    release->set_value(); // the lookup's own thread ends by itself
}

TEST(ClientStart, AConnectThatHangsEndsWithinTheTimeoutAndStopEndsItAtOnce)
{
    // A listener whose backlog is full drops further SYNs: the connect waits for a retransmit.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i)
    {
        // Non-blocking, because a blocking connect would itself get stuck here once the backlog is
        // full. The descriptors stay open until the end to keep their places in the queue.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    // Gives the kernel time to settle the fillers' handshakes before the client's own connect
    // arrives.
    std::this_thread::sleep_for(50ms);
    ClientOptions options = optionsFor(ntohs(address.sin_port));
    options.session.connectTimeout = 300ms;
    auto bus = CanBus::create(1);
    SocketcandClient client(bus, options);
    std::string error;
    // Starts as the opposite of the expected result, so the check below passes only if start()
    // returned false.
    bool started = true;
    const auto took = timed([&] { started = client.start(error); });
    EXPECT_FALSE(started);
    EXPECT_LT(took, 2s);
    // The backlog may take one more; whichever step waits, the attempt ends in time with one line.
    EXPECT_TRUE(error.find("no connection within 300 ms") != std::string::npos ||
                error.find("no greeting within 300 ms") != std::string::npos)
        << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    // stop() must also return promptly on a client whose start() has failed.
    EXPECT_LT(timed([&] { client.stop(); }), 1s);
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
}

TEST(ScriptedServerClient, ReadsAServerThatCutsAndJoinsMessagesAndSendsFramesBeforeItsOk)
{
    // Other servers write frames right after "< rawmode >", before its "< ok >", and glue messages together.
    ScriptedServer scripted;
    auto bus = CanBus::create(1);
    SocketcandClient client(bus, optionsFor(scripted.port()));
    std::string error;
    std::thread serverSide([&] {
        // Frame 123 comes before the "< ok >" and has to be kept until the link is up. The newline
        // and the missing blanks between messages must not matter, and the "< error ... >" after
        // the handshake is only counted, without ending the link.
        scripted.handshake("< frame 123 1.5 AA >< ok >\n< frame 1FFFFFFF 1.6 0102 > < error something went wrong >");
        scripted.write("< fra");
        std::this_thread::sleep_for(20ms);
        // Completes the message cut above to "< frame 456 1.7 >", a frame without data. The pause
        // makes it likely that the halves arrive in separate reads. The "< hi >" after it is out
        // of place and is the one malformed message counted below.
        scripted.write("me 456 1.7 >< hi >");
    });
    const bool started = client.start(error);
    serverSide.join();
    ASSERT_TRUE(started) << error;
    // start() returns with the "< ok >", which may be before the later messages have been read, so
    // the frames are awaited.
    ASSERT_TRUE(eventually([&] { return identifiersOn(*bus).size() >= 3; }));
    EXPECT_EQ(identifiersOn(*bus), (std::vector<std::uint32_t>{0x123, 0x1FFFFFFF, 0x456}));
    ASSERT_TRUE(eventually([&] { return client.counters().malformedMessages == 1; }));
    const ClientCounters counters = client.counters();
    EXPECT_EQ(counters.errorReplies, 1u);
    EXPECT_EQ(counters.framesFromServer, 3u);
    EXPECT_TRUE(client.isConnected());
}

TEST(ScriptedServerClient, FramesBeforeTheOkBeyondTheLimitAreDroppedAndShownInTheCounters)
{
    // The session drops what waits beyond framesBeforeOk; the client's counters must show it.
    ScriptedServer scripted;
    auto bus = CanBus::create(1);
    ClientOptions options = optionsFor(scripted.port());
    options.session.framesBeforeOk = 1;
    SocketcandClient client(bus, options);
    std::string error;
    // With room for one frame, 101 is kept and 102 and 103 are dropped: the earliest frame wins,
    // which gives the counts of 2 dropped and 1 received below.
    ASSERT_TRUE(startAgainst(scripted, client, "< frame 101 1.0 01 >< frame 102 1.0 02 >< frame 103 1.0 03 >< ok >",
                             error))
        << error;
    ASSERT_TRUE(eventually([&] { return client.counters().framesBeforeOkDropped == 2; }));
    ASSERT_TRUE(eventually([&] { return client.counters().framesFromServer == 1; }));
    EXPECT_EQ(identifiersOn(*bus), std::vector<std::uint32_t>{0x101});
}

TEST(ClientStart, AHostilePeerEndsTheStartWithOneLineNamingHostPortAndWhatItSaid)
{
    // Each row: what the peer writes before it closes (or, with `hold`, stays silent), and the cause.
    const struct
    {
        // A std::string with an explicit length, because one row contains a zero byte at which a
        // plain C string would end.
        std::string said;
        bool hold;
        // Quoted peer text is made printable: CR and LF become blanks, hence the four after "Bad
        // Request", and other control bytes become '?'. Long text is cut: "< " with 75 letters and
        // "..." makes 80 characters.
        std::string cause;
    } rows[] = {
        {"oops>", false, "unexpected \"oops>\" during the handshake"},
        {"HTTP/1.1 400 Bad Request\r\n\r\n", false,
         "the server closed the connection during the handshake after \"HTTP/1.1 400 Bad Request    \""},
        {std::string("\x16\x03\x01\x02\x00\x01>", 7), false, // a TLS greeting
         "unexpected \"" + std::string(6, '?') + ">\" during the handshake"},
        {"< error busy >", false, "the server answered \"busy\""},
        {"< " + std::string(1 << 20, 'x'), false,
         "a message over 1024 bytes during the handshake: \"< " + std::string(75, 'x') + "...\""},
        {"", true, "no greeting within 300 ms"},
        {"< hi >", true, "no answer to < open can1 > within 300 ms"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.cause);
        ScriptedServer scripted;
        auto bus = CanBus::create(1);
        ClientOptions options = optionsFor(scripted.port());
        options.session.connectTimeout = 300ms;
        SocketcandClient client(bus, options);
        std::thread serverSide([&] {
            ASSERT_TRUE(scripted.accept());
            // Sent directly and without a check, because the client gives up on the row of one
            // megabyte after 1024 bytes and the rest may not go out; write() would report that as
            // a failure.
            if (!row.said.empty())
                ::send(scripted.fd(), row.said.data(), row.said.size(), MSG_NOSIGNAL);
            // Twice the connect timeout of 300 ms, so the connection is still open when the client
            // gives up. An earlier close would produce the other cause, that the server closed the
            // connection.
            if (row.hold)
                std::this_thread::sleep_for(600ms);
            scripted.closeConnection();
        });
        std::string error;
        bool started = true;
        EXPECT_NO_THROW(started = client.start(error));
        serverSide.join();
        EXPECT_FALSE(started);
        EXPECT_EQ(error, "cannot connect to socketcand://127.0.0.1:" + std::to_string(scripted.port()) + "/can1: " +
                             row.cause);
        EXPECT_TRUE(bus->isOffline());
    }
}

TEST(ScriptedServerClient, TheBusGoesOnlineOnlyWithTheServersOkToRawmode)
{
    // Frames the nodes send before the "< ok >" are refused where the nodes see it, not lost quietly.
    ScriptedServer scripted;
    auto bus = CanBus::create(1);
    SocketcandClient client(bus, optionsFor(scripted.port()));
    // The two promises fix the order: the server has read "< rawmode >", then the test looks at
    // the bus, and only then does the "< ok >" go out.
    std::promise<void> rawmodeAsked, okSent;
    std::thread serverSide([&] {
        // The empty answer makes the handshake end after reading "< rawmode >" without
        // acknowledging it.
        scripted.handshake("");
        rawmodeAsked.set_value();
        okSent.get_future().wait();
        scripted.write("< ok >");
    });
    std::string error;
    bool started = false;
    std::thread starter([&] { started = client.start(error); });
    rawmodeAsked.get_future().wait();
    // Leaves a client that went online too early enough time to show it.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(bus->isOffline());
    EXPECT_EQ(bus->send(makeCanFrame(0x601, false, {1})), CanSendResult::QueueFull);
    okSent.set_value();
    // started and error are plain variables written by the starter thread, so they may be read
    // only after this join.
    starter.join();
    serverSide.join();
    ASSERT_TRUE(started) << error;
    EXPECT_FALSE(bus->isOffline());
    EXPECT_EQ(bus->send(makeCanFrame(0x602, false, {2})), CanSendResult::Sent);
    // The frame in wire form: identifier 602 in hex, one data byte, value 02. It is the first
    // message after the handshake, so the refused 0x601 was not sent late.
    EXPECT_EQ(scripted.readMessage(), "< send 602 1 02 >");
    EXPECT_EQ(client.counters().framesLost, 0u);
}

TEST(ScriptedServerClient, ADeadLinkIsOneRecordTheBusGoesOfflineAndTheClientReconnects)
{
    // A server that stops reading and writing without closing: the echo it never answers tells.
    ZyLog::ScopedCapture capture;
    ScriptedServer scripted;
    auto bus = CanBus::create(1);
    ClientOptions options = optionsFor(scripted.port());
    // The client asks with an echo after a fifth of this span and allows the rest for the answer:
    // 100 ms plus 400 ms here, which is why the record below speaks of 400 ms.
    options.session.deadLinkTimeout = 500ms;
    SocketcandClient client(bus, options);
    std::thread serverSide([&] { scripted.handshake(); });
    std::string error;
    const bool started = client.start(error);
    serverSide.join();
    ASSERT_TRUE(started) << error;
    const auto begin = std::chrono::steady_clock::now();
    // Frames sent meanwhile that the server never acknowledged are lost, not sent.
    ASSERT_TRUE(eventually([&] { return !client.isConnected(); }, 10s));
    const auto noticed = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(noticed, 3s) << "the bound is 500 ms";
    // The clock is started only after the handshake, when part of the 500 ms may already have
    // passed, so the lower limit is 100 ms less.
    EXPECT_GE(noticed, 400ms);
    EXPECT_TRUE(bus->isOffline());
    // The record follows the state the test saw change.
    EXPECT_TRUE(eventually([&] { return !capture.recordsOf("SocketcandClient", 3).empty(); }));
    const auto lost = capture.recordsOf("SocketcandClient", 3);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].text, "socketcand: lost socketcand://127.0.0.1:" + std::to_string(scripted.port()) +
                                "/can1: no answer to < echo > within 400 ms; reconnecting");
    EXPECT_TRUE(eventually([&] { return client.counters().losses == 1u; }));
    EXPECT_GE(client.counters().keepAlives, 1u);
    // The reconnect comes.
    EXPECT_TRUE(scripted.accept());
}

TEST(ScriptedServerClient, ALossIsInTheCountersAndTheSummaryAsSoonAsTheBusGoesOffline)
{
    // The next attempt is far off, so the loop sleeps long right after the loss.
    ScriptedServer scripted;
    auto bus = CanBus::create(1);
    ClientOptions options = optionsFor(scripted.port());
    options.session.deadLinkTimeout = 300ms;
    options.session.firstRetry = 30s;
    SocketcandClient client(bus, options);
    std::string error;
    ASSERT_TRUE(startAgainst(scripted, client, "< ok >", error)) << error;
    ASSERT_TRUE(eventually([&] { return !client.isConnected(); }, 10s));
    // Read once and without polling on purpose: the loss has to be counted before isConnected()
    // turns false, so that whoever sees the change also sees the number.
    EXPECT_EQ(client.counters().losses, 1u);
    const std::string summary = client.summary();
    // The search text begins with ": " so that "0 frames sent" cannot match the end of a larger
    // number such as 10; the other numbers are fenced by ", " in the same way.
    EXPECT_NE(summary.find(": 0 frames sent, 0 received, 0 lost, 1 losses, 0 reconnects, 0 failed attempts, "),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find(", 0 malformed messages, "), std::string::npos) << summary;
}

TEST(ScriptedServerClient, AHostilePeerAfterALossIsNoMoreThanTheLossRecord)
{
    // During a run a peer that answers junk ends the attempt, not the process; one record is all.
    ZyLog::ScopedCapture capture;
    ScriptedServer scripted;
    auto bus = CanBus::create(1);
    SocketcandClient client(bus, optionsFor(scripted.port()));
    std::thread serverSide([&] { scripted.handshake(); });
    std::string error;
    const bool started = client.start(error);
    serverSide.join();
    ASSERT_TRUE(started) << error;
    // This close is the one real loss. The attempts that follow never reach a working link, so
    // they add to failedAttempts but not to losses.
    scripted.closeConnection();
    // Each row fails in its own way: an unexpected message, text without any '>' that ends with
    // the close, and a refusal in the server's own words.
    for (const char* junk : {"oops>", "HTTP/1.0 200 OK\r\n\r\n", "< error go away >"})
    {
        ASSERT_TRUE(scripted.accept()) << junk;
        scripted.write(junk);
        scripted.closeConnection();
    }
    ASSERT_TRUE(eventually([&] { return client.counters().failedAttempts >= 3; }));
    EXPECT_EQ(capture.recordsOf("SocketcandClient", 3).size(), 1u);
    EXPECT_EQ(client.counters().losses, 1u);
    EXPECT_FALSE(client.isConnected());
    // The client reconnects on its own thread, so the test's thread can play the server here
    // without a helper, and a proper handshake must still succeed after the junk.
    ASSERT_TRUE(scripted.accept());
    scripted.write("< hi >");
    EXPECT_EQ(scripted.readMessage(), "< open can1 >");
    scripted.write("< ok >");
    EXPECT_EQ(scripted.readMessage(), "< rawmode >");
    scripted.write("< ok >");
    EXPECT_TRUE(eventually([&] { return client.isConnected(); }));
    EXPECT_EQ(client.counters().reconnects, 1u);
}

TEST(ScriptedServerClient, AFloodingServerMeetsTheBoundOfTheBusQueue)
{
    // A server that writes faster than the nodes take frames is slowed by TCP, not by memory.
    ScriptedServer scripted;
    auto bus = CanBus::create(1);
    // No record is kept, so the 20000 frames do not pile up in the bus's history.
    bus->setRecordCapacity(0);
    std::atomic<std::uint64_t> heard{0};
    auto slow = bus->subscribe([&](const Sensors::CanBusFrame&) {
        // A pause of 1 ms per 1000 frames, 20 in all, is enough to let the observer fall behind
        // the sender now and then.
        if (++heard % 1000 == 0)
            std::this_thread::sleep_for(1ms);
    });
    SocketcandClient client(bus, optionsFor(scripted.port()));
    constexpr int kFrames = 20000;
    // The burst is 34 characters per frame, 680000 in all. The write blocks whenever the socket
    // buffers are full, so it needs its own thread while the client reads.
    std::thread serverSide([&] {
        scripted.handshake();
        std::string burst;
        for (int i = 0; i < kFrames; ++i)
            burst += "< frame 100 0.0 0011223344556677 >";
        scripted.write(burst);
    });
    std::string error;
    const bool started = client.start(error);
    serverSide.join();
    ASSERT_TRUE(started) << error;
    ASSERT_TRUE(eventually([&] {
        // One copy of the counters, so both numbers belong to the same moment. Each frame ends in
        // exactly one of them: passed on to the bus or refused by its full queue.
        const auto c = client.counters();
        return c.framesFromServer + c.refusedByBus == kFrames;
    }));
    EXPECT_LE(bus->getCounters().queuePeak, CanBus::kTransmitQueueCapacity);
    // A refused frame must not reach an observer, so what was heard equals the frames passed on
    // and not the 20000 written.
    EXPECT_EQ(heard.load(), client.counters().framesFromServer);
}

namespace {

// How many "< send " messages the text holds.
std::size_t sendsIn(const std::string& text)
{
    std::size_t count = 0;
    // The search goes on one character after each hit, and stops when find() reports npos.
    for (std::size_t at = text.find("< send "); at != std::string::npos; at = text.find("< send ", at + 1))
        ++count;
    return count;
}

// Everything the peer can still read until the connection ends.
std::string readToEnd(int fd)
{
    std::string text;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    // Ends when the peer has closed, on an error, or after two seconds without data. Bytes that
    // arrived before the close are still delivered first.
    while (::poll(&p, 1, 2000) == 1)
    {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

} // namespace

TEST(ScriptedServerClient, FramesCountedLostNeverArriveAfterTheLoss)
{
    // A server that stops reading: its small receive buffer fills, frames wait unacknowledged, the echo goes unanswered.
    ScriptedServer scripted;
    auto bus = CanBus::create(1);
    bus->setRecordCapacity(0);
    ClientOptions options = optionsFor(scripted.port());
    options.session.deadLinkTimeout = 500ms;
    options.session.firstRetry = 30s;
    SocketcandClient client(bus, options);
    std::string error;
    ASSERT_TRUE(startAgainst(scripted, client, "< ok >", error)) << error;
    const int small = 4096;
    ASSERT_EQ(::setsockopt(scripted.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    // At most 3000 frames, fewer once the client has noticed the dead link. The results of send()
    // are ignored because the bus may refuse some while the queue is full.
    for (int i = 0; i < 3000 && client.isConnected(); ++i)
    {
        bus->send(makeCanFrame(0x601, false, {1, 2, 3, 4, 5, 6, 7, 8}));
        // A short pause every 64 frames lets the client move frames from the bus queue to the
        // socket, so that some are really waiting there when the link dies.
        if (i % 64 == 0)
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(eventually([&] { return !client.isConnected(); }, 10s));
    const ClientCounters counted = client.counters();
    // With nothing lost, the comparison below would hold trivially and prove nothing.
    ASSERT_GT(counted.framesLost, 0u) << "the test needs frames that were waiting at the loss";
    // Now the peer reads all it can: the frames counted sent, none of those counted lost.
    const std::string read = readToEnd(scripted.fd());
    // The equality checks both directions: a frame counted lost that still arrived makes the left
    // side larger, and one counted sent that never arrived makes it smaller.
    EXPECT_EQ(sendsIn(read), counted.framesToServer) << counted.framesLost << " lost";
}

TEST(ScriptedServerClient, AFloodingServerLeavesOurFramesAndTheEchoTheirTurn)
{
    // Each frame from the server waits for a slow observer; what the nodes send must not wait for the whole backlog.
    ScriptedServer scripted;
    auto bus = CanBus::create(1);
    bus->setRecordCapacity(0);
    std::atomic<std::uint64_t> delivered{0};
    // The observer hears the node's own 0x601 as well; only the server's 0x100 frames are slowed
    // down and counted.
    auto slow = bus->subscribe([&](const Sensors::CanBusFrame& f) {
        if (f.frame.identifier != 0x100)
            return;
        std::this_thread::sleep_for(1ms);
        ++delivered;
    });
    ClientOptions options = optionsFor(scripted.port());
    options.session.deadLinkTimeout = 2500ms; // an echo every 500 ms
    SocketcandClient client(bus, options);
    // At a millisecond or more each, 2000 frames keep the client busy for at least two seconds,
    // well past the moment when the echo falls due.
    constexpr int kBacklog = 2000;
    std::string error;
    ASSERT_TRUE(startAgainst(scripted, client, "< ok >", error)) << error;
    std::string burst;
    for (int i = 0; i < kBacklog; ++i)
        burst += "< frame 100 0.0 0011223344556677 >";
    std::thread flood([&] { scripted.write(burst); });
    // Sending starts only once the first delivery is done, so our frame really competes with a
    // backlog.
    ASSERT_TRUE(eventually([&] { return delivered > 0; }));
    ASSERT_EQ(bus->send(makeCanFrame(0x601, false, {1})), CanSendResult::Sent);
    // Each delivery takes a millisecond or more, so the counts say how long each one waited.
    EXPECT_EQ(scripted.readMessage(), "< send 601 1 01 >");
    // Taken as soon as the message has been read: a count of 300 would mean that our frame waited
    // at least 300 ms behind the server's frames.
    const std::uint64_t atOurFrame = delivered;
    EXPECT_EQ(scripted.readMessage(), "< echo >");
    const std::uint64_t atTheEcho = delivered;
    flood.join();
    EXPECT_LT(atOurFrame, 300u) << "our frame waited for the backlog";
    EXPECT_LT(atTheEcho, 1000u) << "the echo, due after 500 ms, waited for the backlog";
    client.stop();
}

TEST(ScriptedServerClient, EachFrameReachesTheBusWithTheBenchsTime)
{
    // The frame log and the observers take the bench's time of a frame, not the time it crossed here.
    ScriptedServer scripted;
    auto bus = CanBus::create(1);
    std::mutex mutex;
    std::vector<std::uint64_t> stamps;
    auto observer = bus->subscribe([&](const Sensors::CanBusFrame& f) {
        std::lock_guard<std::mutex> lock(mutex);
        stamps.push_back(f.wallMicros);
    });
    SocketcandClient client(bus, optionsFor(scripted.port()));
    std::string error;
    // The first frame takes the path of those held until the "< ok >", the second the direct one.
    // The digits after the point are a decimal fraction: .5 becomes 500000 microseconds and
    // .000002 becomes 2.
    ASSERT_TRUE(startAgainst(scripted, client, "< frame 1 1700000000.5 >< ok >< frame 2 1700000001.000002 01 >", error))
        << error;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return stamps.size() == 2;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(stamps, (std::vector<std::uint64_t>{1700000000500000u, 1700000001000002u}));
}

TEST_F(SocketcandClientTest, AnyDeadLinkSpanGivesALinkWithItsOptionsWhetherTheConnectCompletesAtOnceOrLater)
{
    // Each row: the dead-link span and whether the connect completes within the call.
    const struct
    {
        // The spans lie on both sides of 256 s and reach up to a day; each has to start a working
        // link, whichever way the connect completes.
        std::chrono::milliseconds deadLink;
        bool atOnce;
    } rows[] = {{5s, false}, {5s, true}, {255s, false}, {256s, false}, {256s, true}, {24h, false}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.deadLink.count()) + (row.atOnce ? " ms, at once" : " ms"));
        ClientOptions options = optionsFor(server->port());
        options.session.deadLinkTimeout = row.deadLink;
        int fd = -1;
        // Stands in for the system's connect and returns 0 or an errno value. It also notes the
        // descriptor, the test's only way to look at the options of the client's socket.
        options.connect = [&fd, atOnce = row.atOnce](int socket, const sockaddr* address, socklen_t length) {
            fd = socket;
            if (!atOnce)
                return ::connect(socket, address, length) == 0 ? 0 : errno;
            pollfd p{socket, POLLOUT, 0};
            const int started = ::connect(socket, address, length) == 0 ? 0 : errno;
            // The connect is still under way, so wait until the socket is writable and report
            // success, as if it had completed within the call. Otherwise the client gets
            // EINPROGRESS and finishes the connect itself.
            if (started == EINPROGRESS && ::poll(&p, 1, 5000) == 1)
                return 0;
            return started;
        };
        SocketcandClient client(nodeBus, options);
        std::string error;
        ASSERT_TRUE(client.start(error)) << error;
        // The options are read while the link is up and before stop(), since the descriptor
        // belongs to the client.
        const auto option = [&](int level, int name) { return PlumbingTesting::socketOption(fd, level, name); };
        EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
        // TCP_USER_TIMEOUT is an int in milliseconds, so the span is expected unchanged up to
        // INT_MAX: 5 s reads back as 5000 and 24 h as 86400000.
        EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), static_cast<int>(std::min<long long>(row.deadLink.count(), INT_MAX)));
        client.stop();
    }
}

TEST_F(SocketcandClientTest, AHangingNameLookupIsTheOnlyOneUnderWay)
{
    // The first lookup answers; every later one hangs. Attempts go on, lookups do not pile up.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto lookups = std::make_shared<std::atomic<int>>(0);
    ClientOptions options = optionsFor(server->port());
    options.host = "bench.invalid";
    // Each attempt gives up on the hanging lookup after 50 ms and counts as failed, so four
    // failures soon come together while the same lookup is still under way.
    options.session.connectTimeout = 50ms;
    options.resolve = answersOnceThenHangs(server->port(), lookups, released);
    {
        SocketcandClient client(nodeBus, options);
        std::string error;
        ASSERT_TRUE(client.start(error)) << error;
        server.reset();
        ASSERT_TRUE(eventually([&] { return client.counters().failedAttempts >= 4; }));
        EXPECT_EQ(lookups->load(), 2);
        // Once it answers, the attempt that waits for it takes the answer, and the next one looks up afresh.
        release->set_value();
        // The server is gone, so the attempt that takes the answer fails to connect and a further
        // one follows with a third lookup. The shared future stays ready, so later lookups return
        // at once.
        ASSERT_TRUE(eventually([&] { return lookups->load() >= 3; }));
    }
}

TEST(ClientStart, AStopDuringTheStartAgainstASilentBenchEndsItWithinASecond)
{
    // A bench that accepts and never greets: the start would wait for its connect timeout.
    ScriptedServer scripted;
    auto bus = CanBus::create(1);
    ClientOptions options = optionsFor(scripted.port());
    options.session.connectTimeout = 30s;
    SocketcandClient client(bus, options);
    std::string error;
    bool started = true;
    // start() runs on its own thread because stop() has to be called while it is still waiting.
    std::thread starter([&] { started = client.start(error); });
    ASSERT_TRUE(scripted.accept());
    // The accept shows that the connection exists; the pause lets the client get on to waiting for
    // the greeting before it is stopped.
    std::this_thread::sleep_for(50ms);
    // The time covers the join as well, so it shows that start() itself returned and not only that
    // stop() did.
    const auto took = timed([&] {
        client.stop();
        starter.join();
    });
    EXPECT_LT(took, 1s);
    EXPECT_FALSE(started);
    EXPECT_EQ(error, "cannot connect to " + client.describe() + ": stopped");
    EXPECT_TRUE(bus->isOffline());
}
