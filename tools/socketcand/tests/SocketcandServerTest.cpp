/*
 * Runs a SocketcandServer inside the test process, with hand-written TCP clients on one side and
 * in-process CAN buses on the other, and compares what comes out of both. RawClient sends protocol
 * text and gathers replies in a buffer that its reading methods share. The fixture owns the buses,
 * the options and the server; a test that needs other options destroys the server, changes
 * mOptions and calls startServer() again, since the options are handed over at construction.
 * Results show up as client messages, bus records, server counters and captured log records. The
 * server works concurrently with the test, so states without a reply to wait for are polled with
 * eventually().
 */
#include "plumbing_testing/PollUntil.h"
#include "plumbing_testing/SocketOption.h"
#include "socketcand/SocketcandServer.h"

#include "zylog/Streamer.h"
#include "zysensors/CanFaults.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Sensors::makeCanFrame;

// A plain TCP client that speaks the protocol by hand. Like python-can's, it
// leaves Nagle's algorithm on.
class RawClient
{
public:
    // Failure to connect is not reported here but kept for connected(), so that a test can assert
    // on it. A receiveBuffer of 0 keeps the system's size; a small one makes a client that does
    // not read fill up early.
    explicit RawClient(std::uint16_t port, int receiveBuffer = 0, bool ipv6 = false)
    {
        mFd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        // Set before connect(), because the TCP window scale is agreed on while the connection is
        // made.
        if (receiveBuffer > 0)
            ::setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (ipv6)
        {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = in6addr_loopback;
            mConnected = ::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        mConnected = ::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // Tests let a client leave by ending its scope; what it had sent may still be on its way
    // through the server then.
    ~RawClient() { close(); }

    bool connected() const { return mConnected; }
    std::uint16_t localPort() const
    {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&local), &length);
        // The port sits at the same offset in sockaddr_in and sockaddr_in6, so one read serves
        // both address families.
        return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    }
    // Segments sent that the server has not acknowledged yet.
    unsigned unacknowledged() const
    {
        // The kernel's own count of segments in flight: it falls back to 0 when the server's side
        // has acknowledged what was written, whether or not the server has answered.
        tcp_info info{};
        socklen_t length = sizeof info;
        ::getsockopt(mFd, IPPROTO_TCP, TCP_INFO, &info, &length);
        return info.tcpi_unacked;
    }
    // Closes one direction only: the server reads end of input, while its replies and frames can
    // still be received here.
    void shutdownSending() { ::shutdown(mFd, SHUT_WR); }
    void close()
    {
        if (mFd >= 0)
            ::close(mFd);
        // Forgetting the number keeps the destructor from closing it a second time. The server
        // lives in the same process, so by then the number could belong to one of its sockets.
        mFd = -1;
    }
    // Writes what it can; false once the server has closed the connection.
    bool tryWrite(const std::string& text) { return ::send(mFd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()); }
    // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a
    // SIGPIPE that would end the test program. The assertion leaves this method, not the calling
    // test.
    void write(const std::string& text) { ASSERT_EQ(::send(mFd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }

    // Reads until `count` messages ("< ... >") have arrived or the time is up; the
    // messages without the blanks around them and before their '>'.
    std::vector<std::string> readMessages(std::size_t count, std::chrono::milliseconds timeout = 5s)
    {
        std::vector<std::string> messages;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (true)
        {
            std::size_t close;
            // Messages already buffered are handed out before the socket is read again. One read
            // may bring several; those beyond `count` stay in mPending for the next call.
            while (messages.size() < count && (close = mPending.find('>')) != std::string::npos)
            {
                std::string message = mPending.substr(0, close + 1);
                mPending.erase(0, close + 1);
                message.erase(0, message.find_first_not_of(' '));
                // Takes out the padding the server puts before '>': " < echo      >" loses its
                // leading blank, is cut after the 'o' and becomes "< echo >". A message without
                // padding, such as "< hi >", comes out unchanged.
                const std::size_t last = message.find_last_not_of(" >");
                if (last != std::string::npos)
                    message = message.substr(0, last + 1) + " >";
                messages.push_back(message);
            }
            // On a timeout or a closed connection the caller gets the messages that did arrive, so
            // it has to check the size before indexing.
            if (messages.size() >= count || !readSome(end))
                return messages;
        }
    }
    std::string readMessage()
    {
        auto m = readMessages(1);
        // An empty string stands for "nothing came in time", which then fails the caller's
        // comparison instead of indexing an empty vector.
        return m.empty() ? std::string() : m[0];
    }

    // The next `count` bytes as they came, or fewer when the time is up.
    std::string readBytes(std::size_t count, std::chrono::milliseconds timeout = 5s)
    {
        // Unlike readMessages(), this leaves blanks and padding in place, so a test can check the
        // exact layout on the wire.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (mPending.size() < count && readSome(end))
        {
        }
        std::string bytes = mPending.substr(0, count);
        mPending.erase(0, bytes.size());
        return bytes;
    }

    // True when the server has closed the connection (after what it still had to say).
    bool closedByServer(std::chrono::milliseconds timeout = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        // Throws away whatever arrives while it waits for the end, so messages of interest have to
        // be read before this call.
        while (readSome(end))
            mPending.clear();
        // False means that the time ran out with the connection still open.
        return mEof;
    }

    // Takes a fresh connection from the greeting to raw mode. The three replies are consumed, so
    // the next read starts with what follows. Tests send on the bus right after this returns and
    // expect the frame to arrive, so the client has to be listening by the time the last "< ok >"
    // is out.
    void handshake(const std::string& channel = "can1")
    {
        EXPECT_EQ(readMessage(), "< hi >");
        write("< open " + channel + " >");
        EXPECT_EQ(readMessage(), "< ok >");
        write("< rawmode >");
        EXPECT_EQ(readMessage(), "< ok >");
    }

private:
    bool readSome(std::chrono::steady_clock::time_point end)
    {
        // Rounded down to whole milliseconds: with 0.9 ms left the result is 0 and the wait is
        // over, which also keeps a negative timeout, meaning "forever", away from poll().
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || mEof)
            return false;
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[65536];
        const ssize_t n = ::recv(mFd, buffer, sizeof buffer, 0);
        // An orderly end (0) and an error such as a connection reset (-1) both count as closed. A
        // reset is normal when a server closes a socket that still holds unread input.
        if (n <= 0)
        {
            mEof = true;
            return false;
        }
        mPending.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int mFd = -1;
    bool mConnected = false;
    // Stays set once the end was seen, so later reads return at once; messages already in mPending
    // can still be taken.
    bool mEof = false;
    // Bytes received but not yet handed out. All reading methods take from its front, so they can
    // be mixed on one connection.
    std::string mPending;
};

// The predicate may run many times before it holds. Some tests use that and send a frame on the
// bus in each attempt. With EXPECT_FALSE around it, a short timeout checks that something does not
// happen during that time.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 10s)
{
    return PlumbingTesting::pollUntil(predicate, timeout);
}

// Buses 1 and 2 served by a started server; frames reach a client without delay.
class SocketcandServerTest : public ::testing::Test
{
protected:
    // Set in the constructor because SetUp() starts the first server right afterwards with a copy
    // or view of these options in force.
    SocketcandServerTest() { mOptions.session.firstFrameDelay = 0ms; }
    void SetUp() override { startServer(); }

    void startServer()
    {
        // The lookup may be called while a test runs. It needs no lock, because the map is filled
        // at construction and the tests' mBuses[1] and mBuses[2] find existing keys and insert
        // nothing. A null result means that there is no such bus, as for "< open can9 >".
        mServer = std::make_unique<SocketCand::SocketcandServer>(
            [this](int cuaId) {
                const auto found = mBuses.find(cuaId);
                return found == mBuses.end() ? nullptr : found->second;
            },
            mOptions);
        std::string error;
        ASSERT_TRUE(mServer->start(error)) << error;
        // Clients ask the server for its port instead of relying on a fixed number, so this has to
        // be the port really bound.
        ASSERT_NE(mServer->port(), 0);
    }

    std::map<int, std::shared_ptr<Sensors::CanBus>> mBuses{{1, Sensors::CanBus::create(1)},
                                                           {2, Sensors::CanBus::create(2)}};
    SocketCand::ServerOptions mOptions;
    // Declared last and therefore destroyed first: the lookup handed to the server captures `this`
    // and reads mBuses, which has to outlive it.
    std::unique_ptr<SocketCand::SocketcandServer> mServer;
};

TEST(ServerStart, RefusesANonLoopbackOrUnreadableHostWithOneLine)
{
    // Covers the wildcard and an ordinary address of both families, a host name, and an IPv4
    // address in IPv6-mapped form. The mapped form is judged by the address inside it, which is
    // why its loopback counterpart is accepted further down.
    for (const char* host : {"0.0.0.0", "192.0.2.1", "example.org", "::", "2001:db8::1", "::ffff:192.0.2.1"})
    {
        SocketCand::ServerOptions options;
        options.host = host;
        SocketCand::SocketcandServer server([](int) { return nullptr; }, options);
        std::string error;
        EXPECT_FALSE(server.start(error)) << host;
        EXPECT_FALSE(error.empty()) << host;
        // The text has to fit on one line, so a line break in it counts as a failure.
        EXPECT_EQ(error.find('\n'), std::string::npos) << host;
    }
    for (const char* host : {"localhost", "127.0.0.2", "::1", "::ffff:127.0.0.1"})
    {
        SocketCand::ServerOptions options;
        options.host = host;
        SocketCand::SocketcandServer server([](int) { return nullptr; }, options);
        std::string error;
        EXPECT_TRUE(server.start(error)) << host << ": " << error;
    }
    // Any other address, IPv4 or IPv6, once allowed.
    for (const char* host : {"0.0.0.0", "::"})
    {
        SocketCand::ServerOptions options;
        options.host = host;
        options.allowNonLoopback = true;
        SocketCand::SocketcandServer server([](int) { return nullptr; }, options);
        std::string error;
        EXPECT_TRUE(server.start(error)) << host << ": " << error;
    }
}

TEST(ServerStart, IPv6LoopbackIsServedLikeIPv4)
{
    auto bus = Sensors::CanBus::create(1);
    SocketCand::ServerOptions options;
    options.host = "::1";
    options.session.firstFrameDelay = 0ms;
    // The lambda holds the bus by reference; `bus` is declared before the server and so outlives
    // it.
    SocketCand::SocketcandServer server([&bus](int cua) { return cua == 1 ? bus : nullptr; }, options);
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    RawClient client(server.port(), 0, true);
    ASSERT_TRUE(client.connected());
    client.handshake();
    bus->send(makeCanFrame(0x181, false, {7}));
    // rfind() with position 0 can match only at the start, so this reads "starts with". The rest
    // of the message holds a time stamp and cannot be compared literally.
    EXPECT_EQ(client.readMessage().rfind("< frame 181 ", 0), 0u);
    client.write("< send 182 0 >");
    // Two frames: the one the test sent on the bus itself and the one from the client.
    EXPECT_TRUE(eventually([&] { return bus->getCounters().sent == 2; }));
}

TEST(ServerStart, APortInUseIsAnError)
{
    SocketCand::SocketcandServer first([](int) { return nullptr; }, SocketCand::ServerOptions());
    std::string error;
    ASSERT_TRUE(first.start(error)) << error;
    SocketCand::ServerOptions options;
    // `first` stays in scope and keeps the port bound while `second` tries to take it.
    options.port = first.port();
    SocketCand::SocketcandServer second([](int) { return nullptr; }, options);
    EXPECT_FALSE(second.start(error));
    EXPECT_NE(error.find(std::to_string(first.port())), std::string::npos) << error;
}

TEST_F(SocketcandServerTest, AfterTheHandshakeTheOpenBusFramesFollowInBusOrder)
{
    RawClient client(mServer->port());
    ASSERT_TRUE(client.connected());
    client.handshake("can2");
    mBuses[1]->send(makeCanFrame(0x123, false, {1})); // another bus: not this client's
    mBuses[2]->send(makeCanFrame(0x1F10005B, true, {0x02, 0x00, 0x00, 0x0B, 0xAA, 0xBB, 0xCC, 0xDD}));
    mBuses[2]->send(makeCanFrame(0x005, false, {}));
    _TGENERIC_CAN_FRAME remote = makeCanFrame(0x705, false, {});
    remote.remoteRequest = 1;
    // The length of 1 has no data byte behind it: in a remote request it states the length asked
    // for, and the client's message is to carry no data for it.
    remote.dataLength = 1;
    mBuses[2]->send(remote);

    const auto before = std::chrono::system_clock::now();
    const auto messages = client.readMessages(3);
    ASSERT_EQ(messages.size(), 3u);
    // 29-bit: 8 digits; 11-bit: 3; data one run of upper-case hex digits, none for a remote request.
    EXPECT_TRUE(messages[0].rfind("< frame 1F10005B ", 0) == 0) << messages[0];
    EXPECT_NE(messages[0].find(" 0200000BAABBCCDD "), std::string::npos) << messages[0];
    EXPECT_TRUE(messages[1].rfind("< frame 005 ", 0) == 0) << messages[1];
    EXPECT_TRUE(messages[2].rfind("< frame 705 ", 0) == 0) << messages[2];

    // The time stamp is the wall clock in seconds with six decimals.
    const std::string stamp = messages[0].substr(17, messages[0].find(' ', 17) - 17);
    // "< frame 1F10005B " is 17 characters long, so the stamp runs from index 17 to the next
    // blank. For a stamp like 1700000000.123456 the size is 17 and the point is at 10, which
    // leaves 7: the point and six decimals.
    ASSERT_EQ(stamp.size() - stamp.find('.'), 7u) << stamp;
    const double seconds = std::stod(stamp);
    const double now = std::chrono::duration<double>(before.time_since_epoch()).count();
    EXPECT_NEAR(seconds, now, 5.0);
    // The frame on bus 1 is not among them, as nobody had that bus open.
    EXPECT_EQ(mServer->counters().framesToClients, 3u);
}

TEST_F(SocketcandServerTest, FramesWaitForTheFirstFrameDelayAndAreNotLost)
{
    // The running server was built with a delay of 0 ms, so it has to be replaced for the new
    // value to count.
    mServer.reset();
    mOptions.session.firstFrameDelay = 300ms;
    startServer();
    RawClient client(mServer->port());
    client.handshake();
    const auto okTime = std::chrono::steady_clock::now();
    mBuses[1]->send(makeCanFrame(0x181, false, {7}));
    const auto messages = client.readMessages(1);
    ASSERT_EQ(messages.size(), 1u);
    // okTime is taken when the client has read the reply, a little after the server sent it. The
    // measured wait can therefore be somewhat shorter than 300 ms, and 250 ms allows for that.
    EXPECT_GE(std::chrono::steady_clock::now() - okTime, 250ms);
    EXPECT_EQ(messages[0].rfind("< frame 181 ", 0), 0u) << messages[0];
}

TEST_F(SocketcandServerTest, RawModeMessagesStartWithABlankAndFillWhole64ByteBlocks)
{
    // python-can's client drops one character after the last whole message of each
    // 1024-byte read: the blank is what it drops, the blocks keep reads between messages.
    RawClient client(mServer->port());
    client.handshake();
    // With its leading blank this message has 54 characters: 18 up to the stamp, 17 for the stamp
    // and a blank after it, 17 for the data and its blank, and the '>'. It fits one block of 64,
    // filled up before the '>'.
    mBuses[1]->send(makeCanFrame(0x1F10005B, true, {1, 2, 3, 4, 5, 6, 7, 8}));
    mBuses[1]->send(makeCanFrame(0x001, false, {}));
    client.write("< echo >");
    client.write("< open can1 >"); // an error long enough for two blocks
    client.write("< " + std::string(80, 'x') + " >");
    // The handshake consumed its messages up to their '>', and the padding comes before that
    // character, so the count starts on a block boundary.
    const std::string bytes = client.readBytes(6 * 64);
    ASSERT_EQ(bytes.size(), 6 * 64u) << bytes;
    // Five messages, the long error in two blocks; replies and frames may interleave.
    std::size_t starts = 0;
    // A block that begins with " <" starts a message; the second block of the long error does not,
    // which makes 5 starts in 6 blocks.
    for (std::size_t block = 0; block < 6; ++block)
        starts += bytes.compare(block * 64, 2, " <") == 0;
    EXPECT_EQ(starts, 5u) << bytes;
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '>'), 5) << bytes;
    // Offset 63 is the last byte of a block, so no message ends in the middle of one.
    for (std::size_t end = bytes.find('>'); end != std::string::npos; end = bytes.find('>', end + 1))
        EXPECT_EQ(end % 64, 63u) << bytes;
    EXPECT_NE(bytes.find(" 0102030405060708 "), std::string::npos) << bytes;
    // Nothing may follow the sixth block, not even stray padding.
    EXPECT_EQ(client.readBytes(1, 200ms), "");
}

TEST_F(SocketcandServerTest, BadLinesGetAnErrorAndTheConnectionGoesOn)
{
    // Each line is answered with one "< error ... >"; "< echo >" then proves the connection still works.
    const char* before[] = {"< rawmode >", "< send 123 1 00 >", "< open can9 >", "< open vcan1 >", "< open >",
                            "< open can01 >",
                            "< bcmmode >", "<>", "garbage >", "< < echo >"};
    // The limits behind these: 800 is one above the 11-bit maximum 7FF, and 20000000 one above the
    // 29-bit maximum 1FFFFFFF. 1234567 is too large for 11 bits but lacks the 8 digits that mark a
    // 29-bit identifier. The data cases have a length above 8, fewer bytes than the length says,
    // and a byte above FF. The rest are commands out of place, a bad digit and missing fields.
    const char* inRawMode[] = {"< open can2 >",        "< rawmode >",          "< send 800 1 00 >",
                               "< send 20000000 0 >",  "< send 1234567 0 >",   "< send 123 9 0 0 0 0 0 0 0 0 0 >",
                               "< send 123 2 01 >",    "< send 123 1 100 >",   "< send 12G 0 >",
                               "< send 123 >",         "< send >",             "< frame 123 1.0 00 >"};
    RawClient client(mServer->port());
    EXPECT_EQ(client.readMessage(), "< hi >");
    // Counts the bad lines sent so far, to be compared with the server's own count further down.
    std::uint64_t expected = 0;
    for (const char* line : before)
    {
        client.write(line);
        EXPECT_EQ(client.readMessage().rfind("< error ", 0), 0u) << line;
        ++expected;
        client.write("< echo >");
        EXPECT_EQ(client.readMessage(), "< echo >") << line;
    }
    // The replies that say what was wrong, not just that it was.
    client.write("< open >");
    EXPECT_EQ(client.readMessage(), "< error open needs a channel (canN) >");
    client.write("< open can01 >");
    EXPECT_EQ(client.readMessage(), "< error bad channel name can01 >");
    // Both lines were also in the list above; sent again, they count again.
    expected += 2;
    // The failed attempts before have left the connection in a state where a proper open still
    // works.
    client.write("< open can1 >");
    EXPECT_EQ(client.readMessage(), "< ok >");
    client.write("< rawmode >");
    EXPECT_EQ(client.readMessage(), "< ok >");
    for (const char* line : inRawMode)
    {
        client.write(line);
        const std::string reply = client.readMessage();
        EXPECT_EQ(reply.rfind("< error ", 0), 0u) << line << " -> " << reply;
        ++expected;
    }
    // A line that never closes is thrown away once it is too long; the next one counts again.
    client.write("< send " + std::string(2000, '1'));
    EXPECT_EQ(client.readMessage().rfind("< error ", 0), 0u);
    ++expected;
    client.write(">");
    // The '>' just sent ends the discarded line and must not add an error of its own. The count is
    // read without polling, which works because the errors were counted before their replies went
    // out.
    EXPECT_EQ(mServer->counters().malformedLines, expected);
    EXPECT_EQ(mBuses[1]->getCounters().sent, 0u);

    client.write(" >< send 7FF 0 >");
    client.write("< echo >");
    // Looks at the last of up to two replies, so a reply to the stray " >" before the frame is
    // allowed for but not required.
    EXPECT_EQ(client.readMessages(2).back(), "< echo >");
    // The bus's own thread puts it on the bus.
    EXPECT_TRUE(eventually([&] { return mBuses[1]->getCounters().sent == 1u; }));
}

TEST_F(SocketcandServerTest, AnOverLongMessageGetsOneErrorHoweverLongItIs)
{
    // 1 MB arrives in hundreds of reads; the rest of it up to its '>' is thrown away with it.
    RawClient client(mServer->port());
    EXPECT_EQ(client.readMessage(), "< hi >");
    const std::string huge = "< send " + std::string(1 << 20, '1');
    // "< send " and 1048576 digits make 1048583 bytes, sent as 16 pieces of 65536 and one of 7.
    for (std::size_t at = 0; at < huge.size(); at += 65536)
        client.write(huge.substr(at, 65536));
    // The first '>' ends the over-long message; the echo right behind it in the same write has to
    // be recognised as a new one.
    client.write(" >< echo >");
    const auto replies = client.readMessages(2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], "< error message too long >");
    EXPECT_EQ(replies[1], "< echo >");
    EXPECT_EQ(mServer->counters().malformedLines, 1u);
}

TEST_F(SocketcandServerTest, FramesOfAClientWithoutNoDelayAreAcknowledgedAtOnce)
{
    // A client with Nagle's algorithm on holds each message until the one before is
    // acknowledged; a delayed acknowledgement (40 ms or more) would hold it that long.
    RawClient client(mServer->port());
    client.handshake();
    constexpr unsigned kMessages = 20;
    // Counted instead of asserted inside the loop, so a failure tells how many of the 20 were
    // late.
    unsigned late = 0;
    for (unsigned i = 0; i < kMessages; ++i)
    {
        client.write("< send 123 1 " + std::to_string(i % 10) + " >");
        // Waits until the frame is on the bus, so the check after it measures the acknowledgement
        // and not how fast the server reads.
        ASSERT_TRUE(eventually([&] { return mBuses[1]->getCounters().sent == i + 1; }));
        // The acknowledgement leaves before the frame goes on the bus; 15 ms is far below a delayed one.
        if (!eventually([&] { return client.unacknowledged() == 0; }, 15ms))
            ++late;
        std::this_thread::sleep_for(3ms);
    }
    EXPECT_EQ(late, 0u);
}

TEST_F(SocketcandServerTest, BackToBackConnectsNeverWaitForASynRetransmit)
{
    // A short listen backlog overflows and the kernel drops SYNs, which cost a second each.
    for (int i = 0; i < 1000; ++i)
    {
        const auto begin = std::chrono::steady_clock::now();
        RawClient client(mServer->port());
        ASSERT_TRUE(client.connected());
        // The first retransmission of a SYN comes after about a second, so a connect that stays
        // under 900 ms did not need one.
        ASSERT_LT(std::chrono::steady_clock::now() - begin, 900ms) << "connect " << i;
    }
}

TEST_F(SocketcandServerTest, AClientThatShutsItsSendingSideKeepsGettingFramesUntilItCloses)
{
    RawClient raw(mServer->port());
    raw.handshake();
    raw.shutdownSending();
    // Checks that the client is still counted as open for 200 ms after its end of input.
    EXPECT_FALSE(eventually([&] { return mServer->counters().openClients < 1; }, 200ms));
    mBuses[1]->send(makeCanFrame(0x181, false, {1}));
    EXPECT_EQ(raw.readMessage().rfind("< frame 181 ", 0), 0u);
    raw.close();
    // It is noticed gone at the next frame it cannot take.
    EXPECT_TRUE(eventually([&] {
        mBuses[1]->send(makeCanFrame(0x181, false, {2}));
        return mServer->counters().openClients == 0;
    }));

    // Before raw mode it gets the replies to what it sent, then the server closes.
    RawClient greeted(mServer->port());
    EXPECT_EQ(greeted.readMessage(), "< hi >");
    // Sent before the shutdown, so the reply is owed although the server may see the end of input
    // together with the text.
    greeted.write("< echo >");
    greeted.shutdownSending();
    EXPECT_EQ(greeted.readMessage(), "< echo >");
    EXPECT_TRUE(greeted.closedByServer());
}

TEST_F(SocketcandServerTest, ARemoteRequestAsPythonCanSendsItGoesOnTheBus)
{
    // python-can writes a remote request as its length with no data bytes.
    RawClient client(mServer->port());
    client.handshake();
    // A length above 0 with no data at all is read as a remote request, while a length with some
    // bytes missing, such as "2 01", is an error.
    client.write("< send 123 2  >");
    client.write("< send 1F20005B 8 >");
    // The record is indexed without a size check below, so both frames have to be there first.
    ASSERT_TRUE(eventually([&] { return mBuses[1]->getCounters().sent == 2; }));
    const auto record = mBuses[1]->getRecord();
    EXPECT_EQ(record[0].frame.remoteRequest, 1);
    EXPECT_EQ(record[0].frame.dataLength, 2);
    EXPECT_EQ(record[1].frame.remoteRequest, 1);
    EXPECT_EQ(record[1].frame.extendedId, 1);
    EXPECT_EQ(record[1].frame.dataLength, 8);
    EXPECT_EQ(mServer->counters().malformedLines, 0u);
}

TEST_F(SocketcandServerTest, ASentFrameGoesOnTheBusAsTheClientsOwnEndpoint)
{
    // The frame as the bus records it for each "send" text: 8 digits mean 29 bits.
    struct Case
    {
        const char* line;
        std::uint32_t id;
        bool extended;
        std::vector<std::uint8_t> data;
    };
    // The number of digits decides the kind of identifier, not its value: 0000005B is 29-bit
    // although 5B would fit 11 bits, and a lone 5 is 11-bit. Lower-case hex, single data digits
    // and missing blanks next to the brackets are accepted too.
    const Case cases[] = {
        {"< send 1F20005B 8 3 1 1 0 0 0 0 0 >", 0x1F20005B, true, {3, 1, 1, 0, 0, 0, 0, 0}},
        {"< send 0000005B 1 ff >", 0x5B, true, {0xFF}},
        {"< send 7FF 0 >", 0x7FF, false, {}},
        {"< send 5 2 a0 0B >", 0x5, false, {0xA0, 0x0B}},
        {"<send 1FFFFFFF 3 1 2 3>", 0x1FFFFFFF, true, {1, 2, 3}},
    };
    std::vector<Sensors::CanBusFrame> heard;
    std::mutex heardMutex;
    // The callback may run on another thread than the test, hence the mutex. The handle is
    // declared after the vector and the mutex it uses, so it is destroyed before them.
    auto listener = mBuses[1]->subscribe([&](const Sensors::CanBusFrame& f) {
        std::lock_guard<std::mutex> lock(heardMutex);
        heard.push_back(f);
    });
    RawClient sender(mServer->port());
    sender.handshake();
    RawClient other(mServer->port());
    other.handshake();
    for (const Case& c : cases)
        sender.write(c.line);
    // Once the other client has heard the frames they have passed over the bus, so its record can
    // be read without polling.
    ASSERT_EQ(other.readMessages(std::size(cases)).size(), std::size(cases));

    const auto record = mBuses[1]->getRecord();
    ASSERT_EQ(record.size(), std::size(cases));
    for (std::size_t i = 0; i < record.size(); ++i)
    {
        const Case& c = cases[i];
        EXPECT_EQ(record[i].frame.identifier, c.id) << c.line;
        EXPECT_EQ(record[i].frame.extendedId, c.extended ? 1 : 0) << c.line;
        ASSERT_EQ(record[i].frame.dataLength, c.data.size()) << c.line;
        for (std::size_t b = 0; b < c.data.size(); ++b)
            EXPECT_EQ(record[i].frame.data[b], c.data[b]) << c.line;
        // A sender other than the host endpoint keeps client traffic distinguishable in the
        // record.
        EXPECT_NE(record[i].sender, Sensors::kCanEndpointHost) << c.line;
    }
    // Polled, because the other client can hear a frame before the server has counted it as sent.
    EXPECT_TRUE(eventually([&] { return mServer->counters().framesFromClients == std::size(cases); }));
    {
        std::lock_guard<std::mutex> lock(heardMutex);
        EXPECT_EQ(heard.size(), std::size(cases));
    }
    // The sender does not hear its own frames.
    EXPECT_EQ(sender.readBytes(1, 200ms), "");
}

TEST_F(SocketcandServerTest, AFrameTheBusRefusesIsCountedAndAnswered)
{
    RawClient client(mServer->port());
    client.handshake();
    // Set after the handshake, so that the refusal hits the client's frame and nothing earlier.
    mBuses[1]->setFault(Sensors::CAN_FAULT_FAIL_ALL_FRAMES);
    client.write("< send 123 0 >");
    EXPECT_EQ(client.readMessage().rfind("< error ", 0), 0u);
    // Read right after the reply, so the server has to count the refusal before it answers.
    EXPECT_EQ(mServer->counters().refusedFrames, 1u);
    EXPECT_EQ(mServer->counters().framesFromClients, 0u);
}

TEST_F(SocketcandServerTest, TwoClientsOnOneBusEachGetEveryFrame)
{
    RawClient first(mServer->port());
    RawClient second(mServer->port());
    first.handshake();
    second.handshake();
    // The loop number is the data byte, 00 to C7, so a lost, repeated or swapped frame shows as a
    // mismatch at its position below.
    for (std::uint8_t i = 0; i < 200; ++i)
        mBuses[1]->send(makeCanFrame(0x181, false, {i}));
    for (RawClient* client : {&first, &second})
    {
        const auto messages = client->readMessages(200);
        ASSERT_EQ(messages.size(), 200u);
        for (std::size_t i = 0; i < messages.size(); ++i)
        {
            char data[4];
            std::snprintf(data, sizeof data, "%02X", static_cast<unsigned>(i));
            EXPECT_NE(messages[i].find(std::string(" ") + data + " "), std::string::npos) << messages[i];
        }
    }
    EXPECT_EQ(mServer->counters().connections, 2u);
    EXPECT_EQ(mServer->counters().openClients, 2u);
}

TEST_F(SocketcandServerTest, AClientThatStopsReadingIsDroppedThenClosedWhileTheBusGoesOn)
{
    mServer.reset();
    // A short queue and a drop limit of 5000 let the server give up on the client well within the
    // 200000 frames sent below.
    mOptions.clientQueueFrames = 64;
    mOptions.session.dropLimit = 5000;
    startServer();
    ZyLog::ScopedCapture log;
    // The 4096-byte receive buffer makes the server's writes stall soon after the client stops
    // reading.
    RawClient stalled(mServer->port(), 4096);
    stalled.handshake();

    // Far more than the socket buffers hold; a blocking observer would hang here.
    constexpr unsigned FRAMES = 200000;
    unsigned sent = 0;
    for (unsigned i = 0; i < FRAMES; ++i)
        sent += mBuses[1]->send(makeCanFrame(0x181, false, {1, 2, 3, 4, 5, 6, 7, 8})) == Sensors::CanSendResult::Sent;
    // The bus has accepted each frame: a client that does not read costs its own frames, not the
    // sender's.
    EXPECT_EQ(sent, FRAMES);

    EXPECT_TRUE(eventually([&] { return mServer->counters().slowClientsClosed == 1; }));
    EXPECT_GE(mServer->counters().droppedFrames, 5000u);
    EXPECT_TRUE(stalled.closedByServer());
    EXPECT_EQ(mServer->counters().openClients, 0u);
    // One record names the client and its drops.
    const auto records = log.recordsOf("SocketcandServer");
    ASSERT_EQ(records.size(), 1u);
    // The comma after the port keeps a port such as 4000 from matching 40001.
    EXPECT_NE(records[0].text.find("127.0.0.1:" + std::to_string(stalled.localPort()) + ","), std::string::npos)
        << records[0].text;
    const std::size_t count = records[0].text.find(" frames dropped");
    ASSERT_NE(count, std::string::npos) << records[0].text;
    // Takes the number in front of " frames dropped". For "... 5000 frames dropped" the search
    // back from there finds the blank before the 5, and stoull() skips that blank and stops after
    // the digits.
    EXPECT_GE(std::stoull(records[0].text.substr(records[0].text.rfind(' ', count - 1))), 5000u) << records[0].text;

    // Dropping the stalled client must leave the server able to serve a new one on the same bus.
    RawClient next(mServer->port());
    next.handshake();
    mBuses[1]->send(makeCanFrame(0x182, false, {}));
    EXPECT_EQ(next.readMessage().rfind("< frame 182 ", 0), 0u);
}

TEST_F(SocketcandServerTest, AClientThatAsksWithoutReadingIsClosedBeforeItsRepliesPileUp)
{
    RawClient flooder(mServer->port(), 4096);
    flooder.handshake();
    std::string lines;
    // A thousand requests of 8 bytes make 8000 bytes per write. Up to 200 writes ask for 200000
    // replies of 64 bytes, 12.8 MB in all; the loop below ends early once a write fails because
    // the server has closed.
    for (int i = 0; i < 1000; ++i)
        lines += "< echo >";
    // Each echo costs the server a 64-byte reply; ten times its output limit.
    for (int i = 0; i < 200 && flooder.tryWrite(lines); ++i)
    {
    }
    EXPECT_TRUE(eventually([&] { return mServer->counters().slowClientsClosed == 1; }));
    EXPECT_TRUE(flooder.closedByServer());
    EXPECT_EQ(mServer->counters().openClients, 0u);
}

TEST_F(SocketcandServerTest, AClientClosingMidLineIsHarmless)
{
    {
        RawClient client(mServer->port());
        client.handshake();
        // The scope ends here with the line unfinished and the client in raw mode; the next block
        // does the same before raw mode.
        client.write("< send 1F2000");
    }
    {
        RawClient client(mServer->port());
        EXPECT_EQ(client.readMessage(), "< hi >");
        client.write("< op");
    }
    // A closed client in raw mode looks half-closed until a frame for it finds it gone.
    EXPECT_TRUE(eventually([&] {
        mBuses[1]->send(makeCanFrame(0x181, false, {}));
        return mServer->counters().openClients == 0;
    }));
    // A line cut off by the client's leaving is not counted as malformed.
    EXPECT_EQ(mServer->counters().malformedLines, 0u);

    RawClient client(mServer->port());
    client.handshake();
    client.write("< echo >");
    EXPECT_EQ(client.readMessage(), "< echo >");
}

TEST_F(SocketcandServerTest, StopClosesEveryClientAndIsIdempotent)
{
    // One client in raw mode and one merely greeted, so that stop() has both kinds to close.
    RawClient raw(mServer->port());
    raw.handshake();
    RawClient greeted(mServer->port());
    EXPECT_EQ(greeted.readMessage(), "< hi >");
    mServer->stop();
    EXPECT_TRUE(raw.closedByServer(5s));
    EXPECT_TRUE(greeted.closedByServer(5s));
    // Read without polling: when stop() returns, the clients are already gone.
    EXPECT_EQ(mServer->counters().openClients, 0u);
    // The second call has nothing left to close and must simply return.
    mServer->stop();
}

TEST_F(SocketcandServerTest, ClientsBeyondTheLimitGetAnErrorAndAreClosedWithOneRecord)
{
    mServer.reset();
    mOptions.maxClients = 2;
    startServer();
    ZyLog::ScopedCapture log;
    // Held by pointer so that it can be closed in the middle of the test to free a slot.
    auto first = std::make_unique<RawClient>(mServer->port());
    RawClient second(mServer->port());
    // Reading both greetings first makes sure the two slots are taken before the next client
    // connects.
    EXPECT_EQ(first->readMessage(), "< hi >");
    EXPECT_EQ(second.readMessage(), "< hi >");
    for (int i = 0; i < 3; ++i)
    {
        RawClient refused(mServer->port());
        EXPECT_EQ(refused.readMessage(), "< error too many clients >") << i;
        EXPECT_TRUE(refused.closedByServer()) << i;
    }
    EXPECT_TRUE(eventually([&] { return mServer->counters().refusedClients == 3u; }));
    EXPECT_EQ(mServer->counters().openClients, 2u);
    const auto records = log.recordsOf("SocketcandServer", 3);
    // Three refusals in a row at the limit make one record, so clients that keep retrying do not
    // flood the log.
    ASSERT_EQ(records.size(), 1u);
    // The comparison stops before the port, which differs from run to run; the record names the
    // first client refused.
    EXPECT_EQ(records[0].text.rfind("socketcand: 2 clients, the limit: refused 127.0.0.1:", 0), 0u) << records[0].text;
    // One leaves: the next is served, and a new episode at the limit is one record more.
    first.reset();
    // Without this wait the third client could arrive before the slot is free and be refused.
    ASSERT_TRUE(eventually([&] { return mServer->counters().openClients == 1; }));
    RawClient third(mServer->port());
    EXPECT_EQ(third.readMessage(), "< hi >");
    RawClient fourth(mServer->port());
    EXPECT_EQ(fourth.readMessage(), "< error too many clients >");
    EXPECT_TRUE(eventually([&] { return log.recordsOf("SocketcandServer", 3).size() == 2u; }));
}

TEST_F(SocketcandServerTest, TheDefaultLimitIs64Clients)
{
    EXPECT_EQ(SocketCand::ServerOptions().maxClients, 64u);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 64; ++i)
    {
        // Kept in the vector so that the connections stay open; reading the greeting confirms each
        // slot before the next connect.
        held.push_back(std::make_unique<RawClient>(mServer->port()));
        ASSERT_EQ(held.back()->readMessage(), "< hi >") << i;
    }
    RawClient refused(mServer->port());
    EXPECT_EQ(refused.readMessage(), "< error too many clients >");
}

TEST_F(SocketcandServerTest, AClientThatIsNotInRawModeInTimeIsClosedAndOneInRawModeIsNot)
{
    mServer.reset();
    mOptions.session.rawModeDeadline = 300ms;
    startServer();
    ZyLog::ScopedCapture log;
    RawClient raw(mServer->port());
    raw.handshake();
    RawClient idle(mServer->port());
    EXPECT_EQ(idle.readMessage(), "< hi >");
    // Opening a channel does not satisfy the deadline; only raw mode does.
    idle.write("< open can1 >");
    EXPECT_EQ(idle.readMessage(), "< ok >");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(idle.readMessage(), "< error no rawmode within 300 ms >");
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_EQ(mServer->counters().rawModeTimeouts, 1u);
    const auto records = log.recordsOf("SocketcandServer", 3);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].text.find(", which did not reach raw mode within 300 ms"), std::string::npos);
    // By now the deadline has passed for this client as well, and it still gets its answer.
    raw.write("< echo >");
    EXPECT_EQ(raw.readMessage(), "< echo >");
    EXPECT_EQ(mServer->counters().openClients, 1u);
}

TEST_F(SocketcandServerTest, AClientThatClosesInRawModeIsReapedWithoutWaitingForAFrame)
{
    RawClient raw(mServer->port());
    raw.handshake();
    ASSERT_EQ(mServer->counters().openClients, 1u);
    raw.close();
    // No frame goes on the bus: the server finds it gone by itself.
    EXPECT_TRUE(eventually([&] { return mServer->counters().openClients == 0; }, 2s));
    // Confirms that no frame helped to find the closed client, unlike the tests that send frames
    // until it is gone.
    EXPECT_EQ(mBuses[1]->getCounters().sent, 0u);
}

TEST_F(SocketcandServerTest, OutOfDescriptorsAcceptIsOneRecordNoBusyLoopAndServiceResumes)
{
    // UBSan's type check needs a descriptor the first time it meets a class: a
    // record now, so that the server's record at the limit is not its first.
    ZyLog::Streamer(2, __LINE__, __FILE__, "test") << "socketcand: cannot accept a client: " << std::strerror(EMFILE)
                                                   << "; trying again every " << 100ms .count() << " ms";
    // Started after the record above, so that one is not among those captured.
    ZyLog::ScopedCapture log;
    RawClient waiting(mServer->port()); // its socket exists before the descriptors run out
    ASSERT_EQ(waiting.readMessage(), "< hi >");
    waiting.write("< echo >"); // and the server has read a message before
    ASSERT_EQ(waiting.readMessage(), "< echo >");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> fillers;
    {
        rlimit low = saved;
        // Caps the limit at 4096 so that filling the table stays quick even where the system
        // allows far more descriptors.
        low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        // Each dup() takes one free descriptor until the limit makes it fail. errno is checked
        // straight after the loop, before another call can change it.
        for (int fd; (fd = ::dup(0)) >= 0;)
            fillers.push_back(fd);
        ASSERT_EQ(errno, EMFILE);
        ::close(fillers.back()); // one for the client's socket
        fillers.pop_back();
    }
    // This socket takes the one descriptor just freed, so none is left for the server's accept().
    auto blocked = std::make_unique<RawClient>(mServer->port());
    ASSERT_TRUE(blocked->connected()); // the kernel completes it; accept() cannot take it
    std::this_thread::sleep_for(1s);
    const auto failures = mServer->counters().acceptFailures;
    EXPECT_GE(failures, 1u);
    // At one attempt every 100 ms, the second of sleep gives about 10 failures. 20 leaves room for
    // timing, while a loop without a rest would go far beyond it.
    EXPECT_LE(failures, 20u) << "a rest between attempts, no busy loop";
    // The served client is still served.
    waiting.write("< echo >");
    EXPECT_EQ(waiting.readMessage(), "< echo >");
    // Descriptors and limit are given back before anything else is checked, since the server needs
    // a descriptor to go on.
    for (int fd : fillers)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // The connection waited in the listen queue meanwhile and is served without connecting again.
    EXPECT_EQ(blocked->readMessage(), "< hi >");
    const auto records = log.recordsOf("SocketcandServer", 3);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "socketcand: cannot accept a client: Too many open files; trying again every 100 ms");
    EXPECT_EQ(log.recordsOf("SocketcandServer", 2).size(), 1u);
}

TEST_F(SocketcandServerTest, ABusThatMakesSendersWaitDoesNotStallTheOtherClients)
{
    // Every frame on bus 1 keeps its sender 200 ms; a client of bus 2 is answered meanwhile.
    auto slow = mBuses[1]->subscribe([](const Sensors::CanBusFrame&) { std::this_thread::sleep_for(200ms); });
    RawClient sender(mServer->port());
    sender.handshake("can1");
    RawClient other(mServer->port());
    other.handshake("can2");
    // Ten frames at 200 ms each keep bus 1 busy for about 2 s, the time in which the other client
    // has to get its five answers.
    for (int i = 0; i < 10; ++i)
        sender.write("< send 123 1 0" + std::to_string(i) + " >");
    ASSERT_TRUE(eventually([&] { return mBuses[1]->getCounters().sent >= 1; }));
    for (int i = 0; i < 5; ++i)
    {
        other.write("< echo >");
        EXPECT_EQ(other.readMessage(), "< echo >");
        other.write("< send 321 0 >");
    }
    // All answered while the slow bus still had frames to take: nobody waited for it.
    EXPECT_LT(mBuses[1]->getCounters().sent, 10u) << "the slow bus was still busy";
    EXPECT_TRUE(eventually([&] { return mBuses[2]->getCounters().sent == 5; }));
    // The slow client's frames were merely waiting; they all reach the bus in the end.
    EXPECT_TRUE(eventually([&] { return mBuses[1]->getCounters().sent == 10; }));
}

TEST_F(SocketcandServerTest, AClientFloodingItsBusTakesTurnsWithAnotherOnTheSameBus)
{
    // One frame of each client in turn: the flood delays the other's frame by a frame, not by the flood.
    std::mutex mutex;
    std::vector<std::uint32_t> order;
    // At 2 ms a frame the flood of 200 lasts at least 400 ms, long enough for the second client's
    // frame to arrive in the middle of it.
    auto slow = mBuses[1]->subscribe([&](const Sensors::CanBusFrame& f) {
        std::this_thread::sleep_for(2ms);
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(f.frame.identifier);
    });
    RawClient flooder(mServer->port());
    flooder.handshake();
    RawClient normal(mServer->port());
    normal.handshake();
    std::string flood;
    for (int i = 0; i < 200; ++i)
        flood += "< send 100 0 >";
    flooder.write(flood);
    // Makes sure the flood is under way, so the other frame cannot simply come first.
    ASSERT_TRUE(eventually([&] { return mBuses[1]->getCounters().sent >= 5; }));
    normal.write("< send 200 0 >");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(order.begin(), order.end(), 0x200u) != order.end();
    }));
    std::lock_guard<std::mutex> lock(mutex);
    const auto at = std::find(order.begin(), order.end(), 0x200u) - order.begin();
    // Taking turns puts the frame a little behind those already sent when it arrived; behind the
    // whole flood it would be at index 200. The limit of 100 leaves room for a slow machine.
    EXPECT_LT(at, 100) << "the normal client's frame waited behind the flood";
}

TEST_F(SocketcandServerTest, FramesOfAClientThatClosesAtOnceStillGoOnTheBus)
{
    // A script sends its answer and closes (python-can's shutdown()); the bus is slow to take it.
    auto slow = mBuses[1]->subscribe([](const Sensors::CanBusFrame&) { std::this_thread::sleep_for(50ms); });
    {
        RawClient client(mServer->port());
        client.handshake();
        // Five frames at 50 ms each need about 250 ms, while the client is gone as soon as this
        // scope ends, so most of them are still waiting then.
        client.write("< send 101 0 >< send 102 0 >< send 103 0 >< send 104 0 >< send 105 0 >");
    }
    EXPECT_TRUE(eventually([&] { return mServer->counters().openClients == 0; }));
    EXPECT_TRUE(eventually([&] { return mBuses[1]->getCounters().sent == 5; }));
    const auto record = mBuses[1]->getRecord();
    ASSERT_EQ(record.size(), 5u);
    // The last frame sent is also the last recorded, so the close has not cut off the tail.
    EXPECT_EQ(record.back().frame.identifier, 0x105u);
}

} // namespace

TEST_F(SocketcandServerTest, AtTheLimitANewClientTakesTheSlotOfTheRawModeClientIdleLongest)
{
    // Two raw-mode clients hold both slots; the one that keeps asking stays, the silent one makes room.
    mServer.reset();
    mOptions.maxClients = 2;
    mOptions.session.idleLimit = 300ms;
    startServer();
    ZyLog::ScopedCapture log;
    RawClient silent(mServer->port());
    silent.handshake();
    RawClient busy(mServer->port());
    busy.handshake();
    const auto begin = std::chrono::steady_clock::now();
    // Runs 500 ms against an idle limit of 300 ms: the silent client passes the limit, while the
    // busy one renews its time about every 50 ms.
    while (std::chrono::steady_clock::now() - begin < 500ms)
    {
        busy.write("< echo >");
        ASSERT_EQ(busy.readMessage(), "< echo >");
        std::this_thread::sleep_for(50ms);
    }
    RawClient newcomer(mServer->port());
    EXPECT_EQ(newcomer.readMessage(), "< hi >");
    // The idle time is given in whole seconds, so roughly half a second reads as 0.
    EXPECT_EQ(silent.readMessage().rfind("< error closed after 0 s idle, for a new client", 0), 0u);
    EXPECT_TRUE(silent.closedByServer());
    busy.write("< echo >");
    EXPECT_EQ(busy.readMessage(), "< echo >");
    EXPECT_EQ(mServer->counters().idleClientsClosed, 1u);
    EXPECT_EQ(mServer->counters().refusedClients, 0u);
    const auto records = log.recordsOf("SocketcandServer", 3);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text.rfind("socketcand: closed the client 127.0.0.1:" + std::to_string(silent.localPort()) +
                                        ", idle in raw mode for 0 s, to make room for 127.0.0.1:",
                                    0),
              0u)
        << records[0].text;
    // Nobody idle beyond the limit: the next one is refused.
    RawClient refused(mServer->port());
    EXPECT_EQ(refused.readMessage(), "< error too many clients >");
}

namespace {

// The socket in this process whose peer is the given local port of a client: the server's end of it.
int serverSocketOf(std::uint16_t clientPort)
{
    // Works because server and client share one process. Descriptors that are closed, not sockets
    // or not connected make getpeername() fail and are passed over; the client's own end has the
    // server's port as its peer and so does not match.
    for (int fd = 0; fd < 4096; ++fd)
    {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == clientPort)
            return fd;
    }
    return -1;
}

} // namespace

TEST_F(SocketcandServerTest, ClientSocketsHaveKeepAliveAndAUserTimeoutSoAVanishedClientFreesItsSlot)
{
    mServer.reset();
    mOptions.clientDeadLink = 20s;
    startServer();
    RawClient client(mServer->port());
    // The greeting proves that the server has accepted the connection, so its socket exists and
    // can be searched for.
    EXPECT_EQ(client.readMessage(), "< hi >");
    const int fd = serverSocketOf(client.localPort());
    ASSERT_GE(fd, 0);
    const auto option = [fd](int level, int name) { return PlumbingTesting::socketOption(fd, level, name); };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    // With a dead-link time of 20 s, probing starts after half of it, 10 s of silence. The user
    // timeout is the full time, and that option counts in milliseconds: 20000.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 20000);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST_F(SocketcandServerTest, AFailedPollIsOneRecordAndTheLoopServesAgain)
{
    // One wait fails as if the kernel were out of memory; the clients of then are closed, new ones served.
    mServer.reset();
    // Shared between the test and the server's loop, hence atomic; the shared pointer keeps it
    // alive for as long as the copied function exists.
    auto failNext = std::make_shared<std::atomic<bool>>(false);
    mOptions.poll = [failNext](pollfd* fds, nfds_t count, int timeoutMs) {
        // exchange() reads and clears the flag in one step, so exactly one wait fails and the
        // later ones go to the real poll().
        if (failNext->exchange(false))
        {
            errno = ENOMEM;
            return -1;
        }
        return ::poll(fds, count, timeoutMs);
    };
    startServer();
    ZyLog::ScopedCapture log;
    RawClient before(mServer->port());
    before.handshake();
    *failNext = true;
    before.write("< echo >"); // wakes the loop, whose next wait fails
    ASSERT_TRUE(eventually([&] { return mServer->counters().loopRestarts == 1u; }));
    EXPECT_TRUE(before.closedByServer());
    RawClient after(mServer->port());
    after.handshake();
    after.write("< echo >");
    EXPECT_EQ(after.readMessage(), "< echo >");
    const auto records = log.recordsOf("SocketcandServer", 3);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "socketcand: poll failed: Cannot allocate memory; closed every client, serving again in 100 ms");
}

TEST_F(SocketcandServerTest, ABusSenderThatCannotStartClosesItsClientWithARecordAndTheServerGoesOn)
{
    mServer.reset();
    auto refuse = std::make_shared<std::atomic<bool>>(true);
    mOptions.startThread = [refuse](std::function<void()> run) {
        // Throws the kind of exception std::thread itself throws when the system has no thread to
        // give, with EAGAIN as its code.
        if (*refuse)
            throw std::system_error(EAGAIN, std::generic_category(), "no thread");
        return std::thread(std::move(run));
    };
    startServer();
    ZyLog::ScopedCapture log;
    RawClient first(mServer->port());
    EXPECT_EQ(first.readMessage(), "< hi >");
    first.write("< open can1 >");
    EXPECT_EQ(first.readMessage(), "< ok >");
    first.write("< rawmode >");
    const auto messages = first.readMessages(2);
    // The switch to raw mode is acknowledged before the missing thread is reported, so the client
    // sees both messages in this order.
    EXPECT_EQ(messages, (std::vector<std::string>{"< ok >", "< error cannot serve the bus >"}));
    EXPECT_TRUE(first.closedByServer());
    const auto records = log.recordsOf("SocketcandServer", 3);
    ASSERT_EQ(records.size(), 1u);
    // what() of a system_error is the given text, a colon and the system's message for the code.
    // The comparison ends before that message, whose wording depends on the platform.
    EXPECT_EQ(records[0].text.rfind("socketcand: cannot start the sender of can1: no thread: ", 0), 0u) << records[0].text;
    // Threads to be had again: the next client is served as usual.
    *refuse = false;
    RawClient second(mServer->port());
    second.handshake();
    // Both directions are tried: a frame from the bus to the client, then one from the client,
    // which needs the sender thread that could not start before.
    ASSERT_EQ(mBuses[1]->send(makeCanFrame(0x123, false, {1})), Sensors::CanSendResult::Sent);
    EXPECT_EQ(second.readMessage().rfind("< frame 123 ", 0), 0u);
    second.write("< send 124 1 02 >");
    EXPECT_TRUE(eventually([&] { return mServer->counters().framesFromClients == 1u; }));
}
