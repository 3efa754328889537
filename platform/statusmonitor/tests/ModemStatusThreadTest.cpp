#include "statusmonitor/ModemStatusThread.h"

#include <zylog/Streamer.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

using ModemStatus::ModemStatusThread;

namespace {

// A TCP socket on 127.0.0.1 with an ephemeral port. Only bound, it refuses
// connections and keeps the port from being taken by anyone else.
class LoopbackSocket
{
public:
    explicit LoopbackSocket(bool listening, int backlog = 16)
    {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (mFd < 0 || ::bind(mFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            (listening && ::listen(mFd, backlog) != 0) ||
            ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "loopback socket set-up failed";
        mPort = ntohs(address.sin_port);
    }
    ~LoopbackSocket()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    unsigned port() const { return mPort; }
    std::string hostText() const { return "127.0.0.1:" + std::to_string(mPort); }

    // True when a connection waits to be accepted; takes it off the queue.
    bool acceptsWithin(int waitMs) const
    {
        pollfd entry{mFd, POLLIN, 0};
        if (::poll(&entry, 1, waitMs) != 1)
            return false;
        const int connection = ::accept(mFd, nullptr, nullptr);
        if (connection >= 0)
            ::close(connection);
        return connection >= 0;
    }

private:
    int mFd = -1;
    unsigned mPort = 0;
};

// Connects to a listener that never accepts until the kernel drops new SYNs,
// so the next connect hangs like one to a host that swallows packets.
class FullAcceptQueue
{
public:
    explicit FullAcceptQueue(unsigned port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        for (int i = 0; i < 16; ++i)
        {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            mClients.push_back(fd);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                continue;
            pollfd entry{fd, POLLOUT, 0};
            if (::poll(&entry, 1, 200) == 0)
            {
                mFull = true;
                return;
            }
        }
    }
    ~FullAcceptQueue()
    {
        for (int fd : mClients)
            ::close(fd);
    }
    bool full() const { return mFull; }

private:
    std::vector<int> mClients;
    bool mFull = false;
};

struct CurlHandle
{
    CURL* handle = curl_easy_init();
    ~CurlHandle() { curl_easy_cleanup(handle); }
};

// Keeps the host variable of one test from leaking into the next.
class HostVariable : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* old = std::getenv(ModemStatusThread::kHostsVariable);
        mHad = old != nullptr;
        mOld = old ? old : "";
    }
    void TearDown() override
    {
        if (mHad)
            ::setenv(ModemStatusThread::kHostsVariable, mOld.c_str(), 1);
        else
            ::unsetenv(ModemStatusThread::kHostsVariable);
    }

    bool mHad = false;
    std::string mOld;
};

long long millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace

TEST_F(HostVariable, ListComesFromTheVariableOrElseTheBuiltInDefaults)
{
    // An unset or blank variable gives the defaults; a set one replaces them entirely.
    ::unsetenv(ModemStatusThread::kHostsVariable);
    EXPECT_EQ(ModemStatusThread::getHostsToPing(), ModemStatusThread::defaultHosts());
    EXPECT_FALSE(ModemStatusThread::defaultHosts().empty());

    ::setenv(ModemStatusThread::kHostsVariable, " , \t", 1);
    EXPECT_EQ(ModemStatusThread::getHostsToPing(), ModemStatusThread::defaultHosts());

    ::setenv(ModemStatusThread::kHostsVariable, "z.example:80, a.example z.example:80", 1);
    EXPECT_EQ(ModemStatusThread::getHostsToPing(), (std::set<std::string>{"a.example", "z.example:80"}));
}

TEST(PingHost, AnswersTrueForAListenerAndFalseForAClosedPortOnTheSameHandle)
{
    // One borrowed handle probes several hosts in turn; each probe is a fresh TCP connect.
    LoopbackSocket listener(true);
    LoopbackSocket closed(false);
    CurlHandle curl;
    ASSERT_NE(curl.handle, nullptr);

    EXPECT_TRUE(ModemStatusThread::pingHost(curl.handle, listener.hostText()));
    EXPECT_TRUE(listener.acceptsWithin(1000));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ModemStatusThread::pingHost(curl.handle, closed.hostText()));
    EXPECT_LT(millisecondsSince(start), 1000) << "a refused connection must not wait for the time bound";

    // No connection is left over to answer for the same host again.
    EXPECT_TRUE(ModemStatusThread::pingHost(curl.handle, listener.hostText()));
    EXPECT_TRUE(listener.acceptsWithin(1000));
}

TEST(PingHost, RefusedTextsAndAMissingHandleNeverReachTheNetwork)
{
    // Each refused text names a live listener, which must see no connection; one record says why.
    LoopbackSocket listener(true);
    const std::string target = listener.hostText();
    CurlHandle curl;
    const std::vector<std::string> refused = {
        "http://" + target,
        "http://" + target + "/",
        "telnet://" + target,
        target + "/status",
        "user@" + target,
        "-x" + target,
        "127.0.0.1 :" + std::to_string(listener.port()),
    };
    ZyLog::Streamer::resetToDefaults();
    for (const std::string& text : refused)
    {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ModemStatusThread::pingHost(curl.handle, text)) << text;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Refused host text \"" + text + "\": "), std::string::npos) << log;
        EXPECT_FALSE(listener.acceptsWithin(50)) << text;
    }

    EXPECT_FALSE(ModemStatusThread::pingHost(nullptr, target));
    EXPECT_FALSE(listener.acceptsWithin(50));
}

TEST(PingHost, GivesUpOnAHostThatSwallowsTheConnectAfterTheTimeBound)
{
    // A connect that is never answered ends as a failure after about the bound, not later.
    LoopbackSocket listener(true, 0);
    FullAcceptQueue filler(listener.port());
    ASSERT_TRUE(filler.full()) << "the kernel did not drop connects to the full listener";
    CurlHandle curl;

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ModemStatusThread::pingHost(curl.handle, listener.hostText()));
    const long long elapsed = millisecondsSince(start);
    EXPECT_GE(elapsed, ModemStatusThread::CONNECT_TIMEOUT_MS - 100);
    EXPECT_LT(elapsed, ModemStatusThread::CONNECT_TIMEOUT_MS + 2000);
}
