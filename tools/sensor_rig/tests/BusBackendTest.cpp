#include "sensor_rig/BusBackends.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using SensorRig::makeBusBackend;

// "--bus N=URL" picks its backend by the URL's kind; the kind's own parser judges the rest.
TEST(BusBackend, TheUrlsKindChoosesTheBackendAndABadUrlIsOneLine)
{
    struct Case
    {
        const char* url;
        bool made;
        const char* error; // the start of the reason when not made
    };
    const Case cases[] = {
        {"socketcan:vcan0", true, ""},
        {"socketcand://127.0.0.1:29536/can1", true, ""},
        {"socketcan:", false, "expected socketcan:IFACE"},
        {"socketcand://127.0.0.1/can1", false, "expected socketcand://HOST:PORT/canX"},
        {"tcp://127.0.0.1:1/can1", false, "expected socketcand://HOST:PORT/canX or socketcan:IFACE, not 'tcp://"},
        {"", false, "expected socketcand://HOST:PORT/canX or socketcan:IFACE, not ''"},
    };
    for (const Case& c : cases)
    {
        std::string error;
        const auto backend = makeBusBackend(3, c.url, SensorRig::BusSettings(), error);
        EXPECT_EQ(backend != nullptr, c.made) << c.url << ": " << error;
        if (backend)
            EXPECT_EQ(backend->adapter(), 3) << c.url;
        else
        {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.url << ": " << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << c.url;
        }
    }
}

// The socketcand server serves every bus, so it bridges no adapter and starts after the nodes.
TEST(BusBackend, TheServerBridgesNoAdapterAndRefusesABadAddress)
{
    std::string error;
    const auto server = SensorRig::makeSocketcandServer("127.0.0.1:0", false, 64, error);
    ASSERT_NE(server, nullptr) << error;
    EXPECT_EQ(server->adapter(), -1);
    EXPECT_EQ(SensorRig::makeSocketcandServer("127.0.0.1:notaport", false, 64, error), nullptr);
    EXPECT_EQ(error.rfind("--socketcand: ", 0), 0u) << error;
}

namespace {

// A bench that vanished without closing: it greets, takes the channel and raw
// mode, then reads on and answers nothing, not even the keep-alive.
class SilentBench
{
public:
    SilentBench()
    {
        mListener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(mListener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(mListener, 4) != 0 ||
            ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        mPort = ntohs(address.sin_port);
        mThread = std::thread([this] { serve(); });
    }
    ~SilentBench()
    {
        mStopping = true;
        ::shutdown(mListener, SHUT_RDWR);
        if (mThread.joinable())
            mThread.join();
        ::close(mListener);
    }
    int port() const { return mPort; }

private:
    void serve()
    {
        const int fd = ::accept(mListener, nullptr, nullptr);
        if (fd < 0)
            return;
        const auto say = [fd](const std::string& text) { return ::send(fd, text.data(), text.size(), 0) > 0; };
        say("< hi >");
        std::string heard;
        int replies = 0;
        char buffer[256];
        timeval tick{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        while (!mStopping)
        {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0)
                break;
            if (n < 0)
                continue;
            heard.append(buffer, static_cast<std::size_t>(n));
            // "< open can1 >" and "< rawmode >" each get their ok; nothing after them does.
            for (std::size_t at; replies < 2 && (at = heard.find('>')) != std::string::npos; ++replies)
            {
                heard.erase(0, at + 1);
                say("< ok >");
            }
        }
        ::close(fd);
    }

    int mListener = -1;
    int mPort = 0;
    std::atomic<bool> mStopping{false};
    std::thread mThread;
};

} // namespace

// "--dead-link" reaches the socketcand bridge: a bench that falls silent is lost
// well before the default of 5 s would notice it.
TEST(BusBackend, TheDeadLinkSettingReachesTheSocketcandBridge)
{
    SilentBench bench;
    ASSERT_NE(bench.port(), 0);
    SensorRig::BusSettings settings;
    settings.deadLink = std::chrono::milliseconds(400);
    std::string error;
    const auto backend =
        makeBusBackend(1, "socketcand://127.0.0.1:" + std::to_string(bench.port()) + "/can1", settings, error);
    ASSERT_NE(backend, nullptr) << error;
    const auto bus = Sensors::CanBus::create(1);
    ASSERT_TRUE(backend->start([&](int) { return bus; }, error)) << error;
    EXPECT_NE(backend->status().find(" up"), std::string::npos) << backend->status();
    const auto begin = std::chrono::steady_clock::now();
    while (backend->status().find(" DOWN") == std::string::npos &&
           std::chrono::steady_clock::now() - begin < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(backend->status().find(" DOWN"), std::string::npos)
        << "still up 3 s after the bench fell silent: " << backend->status();
    backend->stop();
}
